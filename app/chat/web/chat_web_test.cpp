// The chat pages in real web views. The process moves into a network
// namespace of its own and starts a virtual display before anything else; a
// loopback HTTPS server stands in for the chat's origin (its certificate is
// trusted only through the NSS database under the test's own HOME), a second
// one for another origin, a third with a certificate nobody trusts. The
// stand-in pages post what they received back to their server. With
// QUARN_SCREENSHOT_DIR set, the screens reached through the sign-in page's
// customer-service button are saved there as chat-<name>.png.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <functional>
#include <memory>

#include "app/api/config_service.h"
#include "app/api/panel_client.h"
#include "app/chat/chat_services.h"
#include "app/chat/chatwoot_chat.h"
#include "app/chat/crisp_chat.h"
#include "app/chat/salesmartly_chat.h"
#include "app/chat/web_engine_setup.h"
#include "app/common/base/secret_store.h"
#include "app/common/preferences.h"
#include "app/common/scheduler.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/pages/config_discovery.h"
#include "app/pages/login_page_controller.h"
#include "app/pages/panel_account_api.h"
#include "app/testing/event_loop.h"
#include "app/testing/fake_dialogs.h"
#include "app/testing/fake_panel.h"
#include "app/testing/http_server.h"
#include "app/testing/isolation.h"
#include "app/views/application.h"
#include "app/views/application_view.h"

namespace app::chat {
namespace {

using testing::HttpServer;
using testing::ServedRequest;
using testing::TestCertificate;

/// The certificates, made once: `trusted` is in the NSS database, `untrusted` nowhere.
struct Certificates {
  TestCertificate trusted = TestCertificate::make();
  TestCertificate untrusted = TestCertificate::make();
};
Certificates& certificates() {
  static Certificates c;
  return c;
}

/// Puts `cert` into the NSS database under `home` as a trusted authority.
std::string trustInNss(const QString& home, const QSslCertificate& cert) {
  const QString db = home + "/.pki/nssdb";
  QDir().mkpath(db);
  const QString pem = home + "/trusted.pem";
  QFile f(pem);
  if (!f.open(QIODevice::WriteOnly)) return "cannot write " + pem.toStdString();
  f.write(cert.toPem());
  f.close();
  for (const QStringList& args : {QStringList{"-N", "-d", "sql:" + db, "--empty-password"},
                                  QStringList{"-A", "-d", "sql:" + db, "-n", "chat-test", "-t", "C,,", "-i", pem}}) {
    QProcess p;
    p.start("certutil", args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
      return "certutil failed (scripts/install-deps.sh installs libnss3-tools): " + p.readAllStandardError().toStdString();
  }
  return {};
}

QByteArray html(const QByteArray& body) {
  return HttpServer::reply(200, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>",
                           "Content-Type: text/html; charset=utf-8\r\n");
}
QByteArray script(const QByteArray& body) {
  return HttpServer::reply(200, body, "Content-Type: application/javascript\r\n");
}

/// What the stand-in pages posted to "/record" of `server`, in order.
QStringList records(const HttpServer& server) {
  QStringList out;
  for (const ServedRequest& r : server.requests())
    if (r.method == "POST" && r.target == "/record") out.push_back(QString::fromUtf8(r.body));
  return out;
}
int requestsFor(const HttpServer& server, const QByteArray& pathPrefix) {
  int n = 0;
  for (const ServedRequest& r : server.requests())
    if (r.method == "GET" && r.target.startsWith(pathPrefix)) ++n;
  return n;
}

/// The sign-in page's services on the fake panel, and the app's chat hook.
class ChatHooks final : public pages::SessionHooks {
 public:
  std::function<void(const pages::ChatTarget&)> open;
  void updateTray() override {}
  void showDashboard() override {}
  bool hasProfile(const std::string&) const override { return false; }
  QFuture<std::string> deleteProfile(const std::string&) override { return QtFuture::makeReadyFuture(std::string()); }
  void openChat(const pages::ChatTarget& target) override { open(target); }
};

/// The fake panel, stopped at the end of the run.
std::unique_ptr<testing::FakePanel>& fakePanel() {
  static std::unique_ptr<testing::FakePanel> p;
  return p;
}

/// The app's root view, made once for the run: the sign-in page first.
struct Root {
  Root()
      : panel(*(fakePanel() = std::make_unique<testing::FakePanel>(PYTHON3_PATH, FAKE_PANEL_PATH))),
        config(api::ConfigSettings{.sources = {panel.url("/config.json").toString().toStdString()}, .resolvers = {}, .updateUrl = {}},
               &client) {
    common::installSecretStore(std::make_shared<common::MemorySecretStore>());
    views::prepareEngine(engine, view);
    registerChat();
    pages::PageServices s;
    s.api = &api;
    s.discovery = &discovery;
    s.hooks = &hooks;
    s.preferences = &prefs;
    s.navigator = view.navigator();
    s.scheduler = &common::appScheduler();
    s.notify = [this](const QString& text) { notices.push_back(text); };
    pages::installPageServices(std::move(s));
    window = views::loadRootView(engine);
    if (window) {
      window->resize(1000, 700);
      window->show();
    }
  }

  testing::FakePanel& panel;
  api::PanelClient client{&common::appScheduler()};
  api::ConfigService config;
  pages::PanelAccountApi api{client};
  pages::ConfigDiscovery discovery{config};
  ChatHooks hooks;
  common::Preferences prefs{std::make_shared<common::MemoryPreferenceStore>()};
  QStringList notices;
  QQmlEngine engine;
  views::ApplicationView view;
  QQuickWindow* window = nullptr;
  /// Where the chats' profiles keep their storage (made once for the run).
  QTemporaryDir storage;
};
Root& root() {
  static Root* r = new Root;
  return *r;
}

/// The Crisp page's website id: the test's own, else the one the sign-in
/// page's configuration holds.
class TestConfigSource final : public ChatConfigSource {
 public:
  std::optional<std::string> heldChatValue() const override {
    if (held) return held;
    const auto& c = root().config.remoteConfig();
    return c ? std::optional<std::string>(c->crisp) : std::nullopt;
  }
  QFuture<models::Result<std::string>> fetchChatValue() override {
    return QtFuture::makeReadyFuture(models::Result<std::string>::error("no configuration"));
  }
  std::optional<std::string> held;
};

class ChatWebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }

  void SetUp() override {
    ASSERT_TRUE(root().window) << "the root view did not load";
    root().hooks.open = [this](const pages::ChatTarget& target) {
      install();
      openChat(target);
    };
    install();
  }
  void TearDown() override {
    common::AppNavigator& nav = *root().view.navigator();
    while (nav.canPop()) nav.pop();
    EXPECT_TRUE(waitUntil([&] { return item("chatRoute") == nullptr && atRest(); })) << "the chat pages to leave";
  }

  /// Closes the chat page on top and waits until it has left: the next
  /// case must find its own page, not this one on its way out.
  void leave() {
    root().view.navigator()->pop();
    ASSERT_TRUE(waitUntil([&] { return item("chatRoute") == nullptr && atRest(); })) << "the chat page to leave";
  }
  /// No page transition running on the root stack.
  bool atRest() const {
    for (QObject* o : root().window->findChildren<QObject*>())
      if (o->inherits("QQuickStackView")) return !o->property("busy").toBool();
    return true;
  }

  void install() {
    ChatServices s;
    s.navigator = root().view.navigator();
    s.scheduler = &common::appScheduler();
    s.dialogs = &dialogs;
    s.config = &source;
    s.openExternal = [this](const QUrl& url) {
      launched.push_back(url);
      return true;
    };
    s.settings = {.crispEmbedUrl = embedBase, .crispLoaderUrl = chat.url("/l.js")};
    s.storageDir = root().storage.path();
    installChatServices(std::move(s));
  }

  /// The chat server's pages; the website id picks how the embed page behaves.
  std::optional<QByteArray> serveChat(const ServedRequest& r) {
    const QUrl url(QString::fromUtf8(r.target));
    const QString path = url.path();
    if (r.method == "POST") return HttpServer::reply(200, "ok");
    if (path == "/embed/") {
      const QString id = QUrlQuery(url).queryItemValue("website_id");
      const QByteArray other = second.url("").toString().toUtf8();
      if (id == "hold") return std::nullopt;
      if (id == "drop") return QByteArray();
      QByteArray body = "<style>body { background: #e3ecfa; min-height: 100vh; margin: 0; padding: 8px; box-sizing: border-box; }</style>"
                        "<h3>Crisp stand-in</h3><script>const post = (t) => fetch('/record', {method: 'POST', body: t});\n";
      if (id == "upload") body += "window.chatBridge.callHandler('UploadInfo').then((a) => post('upload ' + a));";
      // Once the chat is set up (the view's own load has ended), or at once,
      // before the set-up's answers come back through the bridge.
      if (id == "link" || id == "early")
        body += "setTimeout(() => { const a = document.createElement('a'); a.href = '" + other +
                "/landing'; document.body.appendChild(a); a.click(); }, " + (id == "link" ? "1000" : "0") + ");";
      if (id == "open") body += "setTimeout(() => window.open('" + other + "/popup?token=secret'), 1000);";
      if (id == "file") body += "setTimeout(() => { location = 'file:///etc/hostname'; }, 100);";
      if (id == "notify") body += "Notification.requestPermission().then((r) => post('permission ' + r));";
      body += "</script>";
      if (id == "frame") body += "<iframe src=\"" + other + "/frame.html\"></iframe>";
      return html(body);
    }
    if (path == "/l.js")
      return script("window.$crisp = { push: (c) => fetch('/record', {method: 'POST', body: JSON.stringify(c)}) };");
    if (path == "/packs/js/sdk.js") {
      if (sdk == "hold") return std::nullopt;
      if (sdk == "404") return HttpServer::reply(404, "not found");
      if (sdk == "empty") return script("// no SDK here");
      // The SDK runs in the blank page: it posts to its own server by its full address.
      return script(
          "const server = new URL(document.currentScript.src).origin;\n"
          "const rec = (name, args) => fetch(server + '/record', {method: 'POST', mode: 'no-cors', body: JSON.stringify([name, ...args])});\n"
          "window.chatwootSDK = { run: (...a) => rec('run', a), setUser: (...a) => rec('setUser', a),\n"
          "  setCustomAttributes: (...a) => rec('setCustomAttributes', a), toggle: () => {} };");
    }
    if (path == "/sm/chat") return html("<h3>SaleSmartly stand-in</h3><p>" + r.header("User-Agent") + "</p>");
    return HttpServer::reply(404, "not found");
  }

  /// The other origin: a frame that looks for any way to the bridge.
  std::optional<QByteArray> serveOther(const ServedRequest& r) {
    if (r.method == "POST") return HttpServer::reply(200, "ok");
    if (r.target == "/frame.html")
      return html(
          "<script>const post = (t) => fetch('/record', {method: 'POST', body: t});\n"
          "let reached = [];\n"
          "if (window.chatBridge) reached.push('chatBridge');\n"
          "if (typeof qt !== 'undefined' && qt.webChannelTransport) reached.push('transport');\n"
          "try { if (parent.chatBridge) { reached.push('parent'); parent.chatBridge.callHandler('UploadInfo').then((a) => post('answer ' + a)); } } catch (e) {}\n"
          "post('frame ' + reached.join(','));</script>");
    return html("other origin");
  }

  /// Runs the event loop for `ms`.
  void settle(int ms) { waitUntil([] { return false; }, ms); }
  /// Runs the event loop until `done` holds; false after `ms`. The bound is
  /// wide: on two busy cores a page load with its retries takes tens of
  /// seconds. The loop sleeps while no event comes, leaving the cores to the
  /// web engine's own processes.
  bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    QTimer look;  // wakes the wait below to look again
    look.start(20);
    while (!done()) {
      if (t.elapsed() > ms) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
  }

  QQuickItem* item(const QString& name) const {
    std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* i) -> QQuickItem* {
      if (i->objectName() == name && i->isVisible()) return i;
      for (QQuickItem* c : i->childItems())
        if (QQuickItem* f = find(c)) return f;
      return nullptr;
    };
    return find(root().window->contentItem());
  }
  /// The controller of the chat page on top.
  template <class T>
  T* page() const {
    QQuickItem* route = item("chatRoute");
    QObject* controller = route ? route->property("controller").value<QObject*>() : nullptr;
    return controller ? qobject_cast<T*>(controller->property("page").value<QObject*>()) : nullptr;
  }
  /// A click on the item's centre, in the active window (a page coming in
  /// takes it while its transition still runs).
  void click(QQuickItem* i) {
    ASSERT_TRUE(i);
    root().window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(root().window));
    const QPoint centre = i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
    QTest::mouseClick(root().window, Qt::LeftButton, Qt::NoModifier, centre);
  }
  void shoot(const char* name) {
    ASSERT_TRUE(waitUntil([&] { return atRest(); })) << "the page's transition to end";
    const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    EXPECT_TRUE(root().window->grabWindow().save(QDir(dir).filePath(QString("chat-%1.png").arg(name))));
  }
  /// The chat value on the fake panel, fetched again by the sign-in page's
  /// refresh, then its customer-service button pressed.
  void openFromSignIn(const std::string& value) {
    QNetworkAccessManager net;
    QNetworkRequest req(root().panel.url("/_chat"));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = net.post(req, QJsonDocument(QJsonObject{{"crisp", QString::fromStdString(value)}}).toJson());
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    reply->deleteLater();
    QQuickItem* login = item("loginPage");
    ASSERT_TRUE(login);
    auto* ctl = login->property("controller").value<pages::LoginPageController*>();
    ASSERT_TRUE(ctl);
    ctl->loadOssConfig();
    ASSERT_TRUE(waitUntil([&] {
      return ctl->configLoaded() && !ctl->isLoadingConfig() &&
             root().discovery.chatValue() == std::optional<std::string>(value);
    })) << "the sign-in page did not load the configuration";
    ASSERT_TRUE(waitUntil([&] { return item("customerServiceButton") != nullptr; })) << "the customer-service button";
    click(item("customerServiceButton"));
    ASSERT_TRUE(waitUntil([&] { return item("chatRoute") != nullptr; })) << root().notices.join("; ").toStdString();
  }
  ChatAccount account(const std::string& email) {
    ChatAccount a;
    a.user = models::UserInfo{.email = email, .balance = 12345, .commissionBalance = 300};
    models::SubscribeInfo s;
    s.expiredAt = 1738324800;  // 2025-01-31 12:00 UTC, past
    s.transferEnable = 1610612736;
    s.plan.name = "基础套餐";
    a.subscribe = s;
    return a;
  }

  HttpServer chat{[this](const ServedRequest& r) { return serveChat(r); }, &certificates().trusted};
  HttpServer second{[this](const ServedRequest& r) { return serveOther(r); }, &certificates().trusted};
  QUrl embedBase = chat.url("/embed/");
  QString sdk = "ok";
  testing::FakeDialogService dialogs;
  std::vector<QUrl> launched;
  TestConfigSource source;
  std::optional<std::string>& held = source.held;
};

TEST_F(ChatWebTest, CrispGetsTheUsersDataFromItsSetUp) {
  const std::string odd = "a\"b'</script><i>@example.test";
  struct Case {
    const char* name;
    ChatAccount account;
    QStringList pushes;
  };
  ChatAccount unlimited = account("ann@example.test");
  unlimited.subscribe->expiredAt.reset();
  unlimited.subscribe->transferEnable = 0;
  const QString oddJson = QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromStdString(odd)}).toJson(QJsonDocument::Compact));
  const Case cases[] = {
      {"account", account(odd),
       {"[\"set\",\"user:email\"," + oddJson + "]", "[\"set\",\"user:nickname\"," + oddJson + "]",
        R"(["set","session:data",[[["platform","macOS"],["plan_name","基础套餐"],["expired_at","2025-01-31"],["transfer_enable","1.50 GB"],["used_traffic","0.00 GB"]]]])",
        R"(["on","message:received",null])"}},
      {"no expiry", unlimited,
       {R"(["set","user:email",["ann@example.test"]])", R"(["set","user:nickname",["ann@example.test"]])",
        R"(["set","session:data",[[["platform","macOS"],["plan_name","基础套餐"],["expired_at","Infinite"],["transfer_enable","0.00 GB"],["used_traffic","0.00 GB"]]]])",
        R"(["on","message:received",null])"}},
      {"sign-in page", {},
       {R"(["set","user:nickname",["用户"]])", R"(["set","session:data",[[["platform","macOS"]]]])",
        R"(["on","message:received",null])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qsizetype before = records(chat).size();
    held = "site-1";
    openChat(ChatTarget{.kind = ChatTarget::Kind::crisp, .account = c.account});
    ASSERT_TRUE(waitUntil([&] { return page<CrispPage>() && page<CrispPage>()->chat() &&
                                       page<CrispPage>()->chat()->state() == LoadState::loaded; }))
        << (page<CrispPage>() && page<CrispPage>()->chat() ? page<CrispPage>()->chat()->errorMessage().toStdString() : "");
    ASSERT_TRUE(waitUntil([&] { return records(chat).size() >= before + c.pushes.size(); }));
    // The page's own handler registration may land before or after the
    // app's data pushes: compare the calls, not their interleaving.
    auto got = records(chat).mid(before);
    auto want = c.pushes;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    QQuickItem* area = item("crispChatArea");
    ASSERT_TRUE(area);
    EXPECT_EQ(area->width(), 559) << "in a window 1000 wide";
    EXPECT_NEAR(area->x(), (1000 - 559) / 2.0, 1);
    // The chat's own storage, for its owner only.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_FALSE(QFileInfo(root().storage.filePath("crisp")).permissions() & others);
    leave();
  }
}

TEST_F(ChatWebTest, CrispUploadInfoAnswersThePage) {
  held = "upload";
  openChat(ChatTarget{.kind = ChatTarget::Kind::crisp, .account = account("ann@example.test")});
  ASSERT_TRUE(waitUntil([&] { return !records(chat).filter("upload ").isEmpty(); }));
  const QString answer = records(chat).filter("upload ").first().mid(7);
  const QJsonObject info = QJsonDocument::fromJson(answer.toUtf8()).object();
  EXPECT_EQ(info.value("webid").toString(), "upload");
  EXPECT_EQ(info.value("name").toString(), "ann@example.test");
  EXPECT_EQ(info.value("email").toString(), "ann@example.test");
  EXPECT_EQ(info.value("session_data").toObject().value("transfer_enable").toString(), "1.50 GB");
}

TEST_F(ChatWebTest, TheMainFrameStaysOnTheChatOrigin) {
  struct Case {
    const char* id;
    std::vector<QUrl> launched;
  };
  const Case cases[] = {
      {"link", {second.url("/landing")}},
      {"early", {second.url("/landing")}},
      {"open", {second.url("/popup?token=secret")}},
      {"file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    launched.clear();
    held = c.id;
    openChat(ChatTarget{.kind = ChatTarget::Kind::crisp});
    ASSERT_TRUE(waitUntil([&] { return page<CrispPage>() && page<CrispPage>()->chat() &&
                                       page<CrispPage>()->chat()->state() == LoadState::loaded; }))
        << (page<CrispPage>() && page<CrispPage>()->chat() ? page<CrispPage>()->chat()->errorMessage().toStdString() : "");
    if (!c.launched.empty()) {
      EXPECT_TRUE(waitUntil([&] { return !launched.empty(); }, 10000));
    }
    settle(1000);
    EXPECT_EQ(launched, c.launched);
    EXPECT_EQ(requestsFor(second, "/"), 0) << "nothing reached the other origin";
    QQuickItem* view = item("chatWebView");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->property("url").toUrl().path(), "/embed/");
    leave();
  }
}

TEST_F(ChatWebTest, AFrameOfAnotherOriginFindsNoBridge) {
  held = "frame";
  openChat(ChatTarget{.kind = ChatTarget::Kind::crisp, .account = account("ann@example.test")});
  ASSERT_TRUE(waitUntil([&] { return !records(second).isEmpty(); }));
  settle(1500);
  EXPECT_EQ(records(second), QStringList{"frame "}) << "no way to the bridge, and no answer";
}

TEST_F(ChatWebTest, NotificationPermissionFollowsTheUsersAnswer) {
  struct Case {
    std::optional<bool> answer;
    QString result;
  };
  const Case cases[] = {{std::nullopt, "permission denied"}, {false, "permission denied"}, {true, "permission granted"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.toStdString());
    dialogs.answer = c.answer;
    const qsizetype before = records(chat).size();
    held = "notify";
    openChat(ChatTarget{.kind = ChatTarget::Kind::crisp});
    ASSERT_TRUE(waitUntil([&] { return !records(chat).mid(before).filter("permission ").isEmpty(); }));
    EXPECT_EQ(records(chat).mid(before).filter("permission "), QStringList{c.result});
    leave();
  }
  EXPECT_EQ(dialogs.shown.size(), 3u);
}

TEST_F(ChatWebTest, LoadFailuresShowTheErrorViewNeverThePage) {
  HttpServer untrusted([](const ServedRequest&) { return html("must not show"); }, &certificates().untrusted);
  // A port bound but not listening refuses connections, and no other test
  // can take it meanwhile (a closed server's port could be reused).
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  const quint16 stoppedPort = ntohs(at.sin_port);
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } close_refusing{refusing};
  struct Case {
    const char* name;
    QUrl embed;
    QString error;
  };
  const Case cases[] = {
      {"no NSS entry", untrusted.url("/embed/"), "加载错误 (certificate): "},
      {"stopped server", QUrl(QString("https://127.0.0.1:%1/embed/").arg(stoppedPort)), "加载错误 (connection): "},
      {"http", QUrl("http://127.0.0.1:1/embed/"), "加载失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    embedBase = c.embed;
    install();
    held = "site-1";
    openChat(ChatTarget{.kind = ChatTarget::Kind::crisp});
    ASSERT_TRUE(waitUntil([&] { return page<CrispPage>() && page<CrispPage>()->chat() &&
                                       page<CrispPage>()->chat()->state() == LoadState::error; }));
    EXPECT_TRUE(page<CrispPage>()->chat()->errorMessage().startsWith(c.error))
        << page<CrispPage>()->chat()->errorMessage().toStdString();
    EXPECT_EQ(item("chatWebView"), nullptr);
    QQuickItem* retry = item("chatRetry");
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->property("text").toString().endsWith("重试 (2/3)"));
    leave();
  }
  EXPECT_TRUE(untrusted.requests().empty()) << "the page was never asked for";
}

TEST_F(ChatWebTest, ChatwootLoadsItsSdkWithTheUsersAttributes) {
  struct Case {
    const char* name;
    ChatAccount account;
    QStringList calls;      // the names of the SDK calls, in order
    QJsonObject attributes; // as the page's SDK receives them, whole
  };
  const Case cases[] = {
      {"account", account("ann@example.test"), {"run", "setUser", "setCustomAttributes"},
       QJsonObject{{"identifier", "ann@example.test"}, {"name", "ann"}, {"email", "ann@example.test"},
                   {"platform", "macOS"}, {"plan_name", "基础套餐"}, {"expired_at", "Expired!"},
                   {"transfer_enable", "1.50 GB"}, {"used_traffic", "0.00 GB"}, {"balance", "¥123.45"},
                   {"commission_balance", "¥3.00"}}},
      {"sign-in page", {}, {"run", "setCustomAttributes"},
       QJsonObject{{"identifier", ""}, {"name", "用户"}, {"email", ""}, {"platform", "macOS"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qsizetype before = records(chat).size();
    openChat(ChatTarget{.kind = ChatTarget::Kind::chatwoot, .baseUrl = httpsOrigin(chat.url()), .websiteToken = "tok/1",
                        .account = c.account});
    ASSERT_TRUE(waitUntil([&] { return page<ChatwootPage>() && page<ChatwootPage>()->chat() &&
                                       !page<ChatwootPage>()->chat()->loading(); }));
    ASSERT_TRUE(waitUntil([&] { return records(chat).size() >= before + c.calls.size(); }));
    QStringList names;
    for (const QString& r : records(chat).mid(before)) {
      const QJsonArray call = QJsonDocument::fromJson(r.toUtf8()).array();
      names.push_back(call.at(0).toString());
      if (names.back() == "run") {
        EXPECT_EQ(call.at(1).toObject(), (QJsonObject{{"websiteToken", "tok/1"}, {"baseUrl", httpsOrigin(chat.url())}}));
      }
      if (names.back() == "setUser") {
        EXPECT_EQ(call.at(1).toString(), c.attributes.value("identifier").toString());
        EXPECT_EQ(call.at(2).toObject(), c.attributes);
      }
      if (names.back() == "setCustomAttributes") {
        EXPECT_EQ(call.at(1).toObject(), c.attributes);
      }
    }
    EXPECT_EQ(names, c.calls);
    leave();
  }
}

TEST_F(ChatWebTest, ChatwootSdkFailuresShowThePagesErrorView) {
  const std::pair<QString, QString> cases[] = {
      {"404", "Chatwoot SDK 脚本加载失败"},
      {"empty", "Chatwoot SDK 未正确加载 - chatwootSDK 对象不存在"},
  };
  for (const auto& [mode, error] : cases) {
    SCOPED_TRACE(mode.toStdString());
    sdk = mode;
    openChat(ChatTarget{.kind = ChatTarget::Kind::chatwoot, .baseUrl = httpsOrigin(chat.url()), .websiteToken = "t"});
    ASSERT_TRUE(waitUntil([&] { return page<ChatwootPage>() && page<ChatwootPage>()->hasError(); }));
    EXPECT_EQ(page<ChatwootPage>()->errorMessage(), error);
    EXPECT_EQ(item("chatWebView"), nullptr);
    // Retry builds a fresh view, which loads the SDK again.
    sdk = "ok";
    const int asked = requestsFor(chat, "/packs/js/sdk.js");
    click(item("chatwootPageRetry"));
    ASSERT_TRUE(waitUntil([&] { return page<ChatwootPage>()->chat() && !page<ChatwootPage>()->chat()->loading(); }))
        << page<ChatwootPage>()->errorMessage().toStdString() << " / "
        << (page<ChatwootPage>()->chat() ? page<ChatwootPage>()->chat()->errorMessage().toStdString() : "no view");
    EXPECT_FALSE(page<ChatwootPage>()->hasError());
    EXPECT_EQ(requestsFor(chat, "/packs/js/sdk.js"), asked + 1);
    leave();
  }
}

TEST_F(ChatWebTest, SalesmartlyPresentsItselfAsAPhoneAndReloads) {
  openChat(ChatTarget{.kind = ChatTarget::Kind::salesmartly, .url = chat.url("/sm/chat").toString()});
  ASSERT_TRUE(waitUntil([&] { return page<SalesmartlyChat>() && page<SalesmartlyChat>()->state() == LoadState::loaded; }));
  ASSERT_EQ(requestsFor(chat, "/sm/chat"), 1);
  for (const ServedRequest& r : chat.requests())
    if (r.target == "/sm/chat") {
      EXPECT_EQ(r.header("User-Agent"), SalesmartlyChat::kUserAgent);
    }
  click(item("chatRefresh"));
  EXPECT_TRUE(waitUntil([&] { return requestsFor(chat, "/sm/chat") == 2; }));
}

TEST_F(ChatWebTest, ScreensReachedFromTheSignInPage) {
  const QString base = httpsOrigin(chat.url());
  // Crisp, loaded and centred.
  openFromSignIn("site-1");
  ASSERT_TRUE(waitUntil([&] { return page<CrispPage>() && page<CrispPage>()->chat() &&
                                     page<CrispPage>()->chat()->state() == LoadState::loaded; }));
  shoot("crisp-loaded");
  leave();
  // Its loading cover, while the embed page holds.
  openFromSignIn("hold");
  ASSERT_TRUE(waitUntil([&] { return item("chatLoadingCover") != nullptr; }));
  shoot("crisp-loading");
  leave();
  // Its error view after a dropped connection.
  openFromSignIn("drop");
  ASSERT_TRUE(waitUntil([&] { return item("chatRetry") != nullptr; }));
  EXPECT_TRUE(item("chatRetry")->property("text").toString().endsWith("重试 (2/3)"));
  shoot("crisp-error");
  leave();
  // The Chatwoot cover while the SDK holds, then the page's error view.
  sdk = "hold";
  openFromSignIn(("chatwoot://" + base.mid(8) + "/tok").toStdString());
  ASSERT_TRUE(waitUntil([&] { return item("chatLoadingCover") != nullptr; }));
  settle(1000);
  shoot("chatwoot-loading");
  leave();
  sdk = "404";
  openFromSignIn(("chatwoot://" + base + "/tok").toStdString());
  ASSERT_TRUE(waitUntil([&] { return item("chatwootPageError") != nullptr; }));
  shoot("chatwoot-error");
  leave();
  // SaleSmartly with its refresh action.
  openFromSignIn(("salesmartly://" + chat.url("/sm/chat").toString()).toStdString());
  ASSERT_TRUE(waitUntil([&] { return page<SalesmartlyChat>() && page<SalesmartlyChat>()->state() == LoadState::loaded; }));
  EXPECT_TRUE(item("chatRefresh"));
  shoot("salesmartly");
}

}  // namespace
}  // namespace app::chat

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread or child exists.
  const std::string isolated = app::testing::isolateNetwork();
  if (!isolated.empty()) {
    std::fprintf(stderr, "%s\n", isolated.c_str());
    return 1;
  }
  app::testing::VirtualDisplay display;
  if (!display.error().empty()) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY", "XAUTHORITY",
                        "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    qunsetenv(v);
  qputenv("DISPLAY", QByteArray::fromStdString(display.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Chromium's sandbox does not run as root. Without it there is no need for
  // the zygote, the one process that forks every renderer and also reaps the
  // ended ones: on two starved cores one reap took seconds in the kernel, and
  // the next page's renderer waited behind it (a load then went unanswered
  // for 15 s and more). Each renderer is started on its own instead.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --no-sandbox --no-zygote");
  app::chat::prepareWebEngine();
  QGuiApplication application(argc, argv);
  const std::string trusted = app::chat::trustInNss(home.path(), app::chat::certificates().trusted.certificate);
  if (!trusted.empty()) {
    std::fprintf(stderr, "%s\n", trusted.c_str());
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  // The pages go before the application object and the texts they bind to.
  delete app::chat::root().window;
  app::chat::fakePanel().reset();
  // The root is never destroyed (the pages and the engine go with the process); its storage goes now.
  app::chat::root().storage.remove();
  return status;
}
