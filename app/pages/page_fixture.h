/*
 * Gives the page tests a complete PageServices whose parts are fakes, except for the panel client
 * and its account adapter, which talk HTTP to a fake panel. services() hands out pointers to the
 * fixture's members, so what a page does can be read back from nav, hooks, notices and prefs. A
 * second client, control, resets and scripts the panel without going through the client under
 * test. The panel is shared by all suites and is therefore reset in SetUp. Waiting is done by
 * pumping the event loop, as everything runs on the test's thread.
 */
#pragma once

// The account pages' tests: the fake panel behind the real panel client, a
// scripted host discovery that points the client at it, a recording
// navigator and app-controller hooks, stored entries in memory, and a
// virtual clock.

#include <QElapsedTimer>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/api/panel_client.h"
#include "app/common/base/secret_store.h"
#include "app/common/future.h"
#include "app/common/navigator.h"
#include "app/common/preferences.h"
#include "app/common/scheduler.h"
#include "app/common/test_application.h"
#include "app/http/http_client.h"
#include "app/http/proxy_routing.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/pages/panel_account_api.h"
#include "app/testing/event_loop.h"
#include "app/testing/fake_panel.h"

namespace app::pages {

/// Answers `checkAvailability` with `answer` at once, or, with `hold`, when
/// the test calls `release`. A success makes the fake panel the client's base.
class FakeDiscovery final : public HostDiscovery {
 public:
  explicit FakeDiscovery(api::PanelClient& client, QUrl panelBase) : client_(client), panelBase_(std::move(panelBase)) {}

  // Counts the run even when it is held. Without hold, apply has already updated the code, base
  // and client when the future is returned.
  QFuture<bool> checkAvailability() override {
    ++calls;
    if (!hold) return QtFuture::makeReadyFuture(apply(answer));
    pending_.emplace_back();
    return pending_.back().future();
  }
  /// Completes the oldest held run with `ok`.
  void release(bool ok) {
    auto c = pending_.front();
    pending_.pop_front();
    c.complete(apply(ok));
  }
  std::optional<std::string> errorCode() const override { return code; }
  std::string apiBaseUrl() const override { return base; }
  std::optional<std::string> chatValue() const override { return chat; }

  bool answer = true;
  bool hold = false;
  // The code that a failed run reports; a test may change it before the run completes.
  std::string failCode = "API_HOST_ERROR";
  std::optional<std::string> code;
  std::string base;
  std::optional<std::string> chat;
  int calls = 0;

 private:
  // A failure sets only the code: the base and the client's address from an earlier success stay.
  // A success clears the code again.
  bool apply(bool ok) {
    if (ok) {
      base = panelBase_.toString().toStdString();
      client_.setBaseUrl(panelBase_);
      code.reset();
    } else {
      code = failCode;
    }
    return ok;
  }
  api::PanelClient& client_;
  QUrl panelBase_;
  std::deque<common::Completer<bool>> pending_;
};

// Keeps both a log and a model of the route stack. From {"/"}, a push of "/a" makes canPop true
// and a pop returns to {"/"}; one more pop is logged but leaves the root in place.
class RecordingNavigator final : public common::Navigator {
 public:
  bool pushNamed(const QString& route) override {
    calls.push_back("push " + route);
    stack.push_back(route);
    return true;
  }
  bool replaceAll(const QString& route) override {
    calls.push_back("replaceAll " + route);
    stack = {route};
    return true;
  }
  bool canPop() const override { return stack.size() > 1; }
  void pop() override {
    calls.push_back("pop");
    if (stack.size() > 1) stack.pop_back();
  }
  // Is logged as "pop" and reports true even at the root.
  bool maybePop() override {
    pop();
    return true;
  }
  QStringList calls;
  QStringList stack{"/"};
};

class RecordingHooks final : public SessionHooks {
 public:
  void updateTray() override { calls.push_back("updateTray"); }
  void showDashboard() override { calls.push_back("showDashboard"); }
  bool hasProfile(const std::string& id) const override { return profiles.contains(id); }
  // The profile is erased whatever deleteFailure holds; the text only decides what the caller is
  // told.
  QFuture<std::string> deleteProfile(const std::string& id) override {
    calls.push_back("deleteProfile " + QString::fromStdString(id));
    profiles.erase(id);
    return QtFuture::makeReadyFuture(deleteFailure);
  }
  void openChat(const ChatTarget& target) override { chats.push_back(target); }
  QStringList calls;
  std::set<std::string> profiles;
  std::string deleteFailure;
  std::vector<ChatTarget> chats;
};

class PageTest : public ::testing::Test {
 protected:
  // Runs once per suite, while the panel is created only if none exists yet. It must have run
  // before a test object is made, because the fake member dereferences the panel.
  static void SetUpTestSuite() {
    common::keepApplication<QGuiApplication>();
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    // One panel for the suite: starting one takes seconds on a busy machine.
    if (!sharedPanel()) sharedPanel() = std::make_unique<testing::FakePanel>(PYTHON3_PATH, FAKE_PANEL_PATH);
  }
  static std::unique_ptr<testing::FakePanel>& sharedPanel() {
    static std::unique_ptr<testing::FakePanel> p;
    return p;
  }

  // Each test gets new fakes, but the panel process keeps its scripts and request log between
  // tests, hence the reset.
  void SetUp() override {
    http::uninstallHttpOverrides();
    common::installSecretStore(secretStore);
    post("/_reset", {});
  }

  void post(const char* path, const Json& body) {
    http::HttpRequest r;
    r.method = "POST";
    r.url = fake.url(path);
    r.body = QByteArray::fromStdString(body.dump());
    r.headers = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(await(control.send(r)));
  }

  // The bundle holds pointers into this fixture and lambdas that capture it, so it must not be
  // used after the test object is gone.
  PageServices services() {
    PageServices s;
    s.api = &api;
    s.discovery = &discovery;
    s.hooks = &hooks;
    s.preferences = &prefs;
    s.navigator = &nav;
    s.scheduler = &clock;
    s.notify = [this](const QString& text) { notices.push_back(text); };
    s.clipboardText = [this]() { return clipboard; };
    return s;
  }

  /// Runs the event loop until `done` holds (at most 15 s).
  template <class P>
  void waitFor(P done) {
    // The condition is checked before any event is processed, so one that already holds costs no
    // loop pass. A timeout throws, which ends the test instead of letting it go on with an
    // unfinished state.
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > 15000) throw std::runtime_error("condition not reached within 15 s");
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    testing::settle();
  }
  template <class T>
  T await(QFuture<T> f) {
    // result() on an unfinished future would block the thread that has to run the event loop, so
    // the loop is pumped first.
    waitFor([&] { return f.isFinished(); });
    return f.result();
  }

  /// Makes the fake panel answer `path` with `status` and `body`.
  void script(const std::string& path, int status, const Json& body) {
    post("/_script", {{"path", path}, {"status", status}, {"body", body}});
  }
  /// The panel paths asked so far, in order.
  QStringList panelPaths() {
    auto r = await(control.get(fake.url("/_requests")));
    QStringList out;
    for (const auto& q : Json::parse(r->body.toStdString())) out.push_back(QString::fromStdString(q["path"]));
    return out;
  }
  void storeEntries(bool autoLogin, bool remember, const std::string& email, const std::string& password,
                    bool before) {
    ASSERT_TRUE(prefs.setBool(common::Preferences::kAutoLogin, autoLogin));
    ASSERT_TRUE(prefs.setBool(common::Preferences::kRememberAccount, remember));
    ASSERT_TRUE(prefs.setString(common::Preferences::kEmail, email));
    // The password goes to the secret vault and the rest to preferences. SetUp must have installed
    // the in-memory store before this.
    common::secretVault().put(kPasswordSecret, password);
    ASSERT_TRUE(prefs.setBool(common::Preferences::kHasLoggedInBefore, before));
  }

  // Members are built in the order of declaration and depend on it: the clients need the clock,
  // and api and discovery need the panel client.
  std::shared_ptr<common::MemorySecretStore> secretStore = std::make_shared<common::MemorySecretStore>();
  common::ManualScheduler clock;
  testing::FakePanel& fake = *sharedPanel();
  api::PanelClient panel{&clock};
  http::HttpClient control{http::BaseOptions{}, &clock};
  PanelAccountApi api{panel};
  FakeDiscovery discovery{panel, fake.apiBase()};
  RecordingHooks hooks;
  RecordingNavigator nav;
  common::Preferences prefs{std::make_shared<common::MemoryPreferenceStore>()};
  QStringList notices;
  std::optional<QString> clipboard;
};

}  // namespace app::pages
