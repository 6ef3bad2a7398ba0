#pragma once

// The chat controllers' tests: the chat services on a virtual clock, a
// recording link launcher and dialog service, a scripted configuration, and
// a stand-in for the web view that records what the controller asks of it
// and answers its scripts.

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

#include "app/chat/chat_services.h"
#include "app/chat/web_chat.h"
#include "app/common/future.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/testing/event_loop.h"
#include "app/testing/fake_dialogs.h"

namespace app::chat {

class FakeConfig final : public ChatConfigSource {
 public:
  std::optional<std::string> heldChatValue() const override { return held; }
  QFuture<models::Result<std::string>> fetchChatValue() override {
    ++fetches;
    return QtFuture::makeReadyFuture(fetched);
  }
  std::optional<std::string> held;
  models::Result<std::string> fetched = models::Result<std::string>::error("offline");
  int fetches = 0;
};

/// What a controller asked of its web view.
struct FakeView {
  explicit FakeView(WebChat& chat) : chat(chat) {
    QObject::connect(&chat, &WebChat::runScript, [this](const QString& s) { scripts.push_back(s); });
    QObject::connect(&chat, &WebChat::reloadRequested, [this] { ++reloads; });
    QObject::connect(&chat, &WebChat::permissionDecided,
                     [this](const QUrl&, int, bool granted) { decisions.push_back(granted); });
  }
  /// Answers the oldest script still waiting.
  void answer(bool ok, const QJsonValue& value) {
    ASSERT_FALSE(scripts.empty());
    static const QRegularExpression id(QStringLiteral("__chatReply\\((\\d+),"));
    const auto m = id.match(scripts.front());
    ASSERT_TRUE(m.hasMatch());
    scripts.erase(scripts.begin());
    chat.evaluated(m.captured(1).toInt(), ok, value);
  }
  /// A completed load at `url`; a failed one with a connection error.
  void load(const QUrl& url, bool ok = true) {
    chat.loadStarted(chat.generation(), url);
    chat.loadFinished(chat.generation(), url, ok, ok ? 0 : 2, ok ? 0 : -102,
                      ok ? QString() : QStringLiteral("net::ERR_CONNECTION_REFUSED"));
  }
  /// A handler call through the bridge with the page's own nonce.
  QString call(const QString& name, const QString& argsJson = QStringLiteral("[]")) {
    static const QRegularExpression nonce(QStringLiteral("const nonce = \"([^\"]+)\";"));
    const QString n = nonce.match(chat.bridgeSource()).captured(1);
    return qobject_cast<ChatBridge*>(chat.bridge())->call(n, name, argsJson);
  }

  WebChat& chat;
  std::vector<QString> scripts;
  int reloads = 0;
  std::vector<bool> decisions;
};

class ChatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }
  void SetUp() override {
    ChatServices s;
    s.scheduler = &clock;
    s.dialogs = &dialogs;
    s.config = &config;
    s.openExternal = [this](const QUrl& url) {
      launched.push_back(url);
      return true;
    };
    s.log = [this](const std::string& line) { logs.push_back(line); };
    s.now = [this] { return now; };
    s.settings = {.crispEmbedUrl = QUrl("https://chat.test/embed/"), .crispLoaderUrl = QUrl("https://chat.test/l.js")};
    installChatServices(std::move(s));
  }
  void TearDown() override { installChatServices({}); }
  void advance(std::chrono::milliseconds d) { testing::advance(clock, d); }

  common::TestApplication app;
  common::ManualScheduler clock;
  testing::FakeDialogService dialogs;
  FakeConfig config;
  std::vector<QUrl> launched;
  std::vector<std::string> logs;
  std::int64_t now = 1767225600;  // 2026-01-01
};

}  // namespace app::chat
