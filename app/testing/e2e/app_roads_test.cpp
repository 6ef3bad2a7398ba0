// The app as a user meets it when something goes wrong: panel replies too
// deeply nested to read, stored settings too deep to read, the sign-in page's
// language menu chosen with the real pointer and keys, and the engine killed
// under a running proxy. Each test runs in a process of its own (one ctest
// entry each): the process moves into a network namespace with only loopback
// up and starts a virtual display of its own before anything else. With
// QUARN_SCREENSHOT_DIR set the tests save their screenshots there.

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <mutex>

#include "app/testing/e2e/road.h"

#include <QUrlQuery>

namespace {

using namespace app::e2e;
using app::testing::FakePanel;

/// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

/// A panel reply body as the fake's script sends it: the text as it is.
QByteArray script(const QString& path, const std::string& body, int times) {
  QJsonObject s{{"path", path}, {"status", 200}, {"body", QString::fromStdString(body)}, {"times", times}};
  return QJsonDocument(s).toJson(QJsonDocument::Compact);
}

/// The "locale" of the stored settings in the preferences file of `appHome`; "" when none is stored.
QString storedLocale(const QString& appHome) {
  const QJsonObject prefs = QJsonDocument::fromJson(readFile(appHome + "/preferences.json").toUtf8()).object();
  const QJsonObject config = QJsonDocument::fromJson(prefs.value("config").toString().toUtf8()).object();
  return config.value("appSetting").toObject().value("locale").toString();
}

/// The "password" of every request the fake panel saw for `path`, in order
/// (form bodies and JSON bodies alike).
QStringList panelPasswords(const FakePanel& panel, const QString& path) {
  QNetworkAccessManager net;
  QNetworkReply* reply = net.get(QNetworkRequest(panel.url("/_requests")));
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  wait.exec();
  QStringList passwords;
  for (const QJsonValue& r : QJsonDocument::fromJson(reply->readAll()).array()) {
    if (r.toObject().value("path").toString() != path) continue;
    QString body = r.toObject().value("body").toString();
    if (body.startsWith('{')) {
      passwords << QJsonDocument::fromJson(body.toUtf8()).object().value("password").toString();
      continue;
    }
    body.replace('+', ' ');  // form encoding: a '+' is a blank, a real '+' comes as %2B
    passwords << QUrlQuery(body).queryItemValue("password", QUrl::FullyDecoded);
  }
  reply->deleteLater();
  return passwords;
}

/// The "email" of the first request the fake panel saw for `path`.
QString panelEmail(const FakePanel& panel, const QString& path) {
  QNetworkAccessManager net;
  QNetworkReply* reply = net.get(QNetworkRequest(panel.url("/_requests")));
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  wait.exec();
  QString email;
  for (const QJsonValue& r : QJsonDocument::fromJson(reply->readAll()).array()) {
    if (r.toObject().value("path").toString() != path) continue;
    QString body = r.toObject().value("body").toString();
    body.replace('+', ' ');
    email = QUrlQuery(body).queryItemValue("email", QUrl::FullyDecoded);
    break;
  }
  reply->deleteLater();
  return email;
}

/// The text input of the account field `name` on the page named `page`
/// (the sign-in page below a form has fields of the same names).
QQuickItem* fieldOn(const QString& page, const QString& name) {
  QQuickItem* p = byName(appWindow(), page);
  QQuickItem* field =
      p ? findItem(p, [&](QQuickItem* i) { return i->objectName() == name && shown(i); }) : nullptr;
  return field ? qvariant_cast<QQuickItem*>(field->property("input")) : nullptr;
}

/// Puts `text` into a form's text field as an edit by the user would: the
/// field's text, then its edit signal, which the page's handlers take up.
/// (Keys sent while the window is still being activated can get lost.)
void retype(QQuickWindow*, QQuickItem* input, const std::string& text) {
  input->setProperty("text", QString::fromStdString(text));
  QMetaObject::invokeMethod(input, "textEdited");
}

/// Presses a form's button as a tap would.
void tap(QQuickItem* button) { QMetaObject::invokeMethod(button, "clicked"); }

/// The step that waits for the sign-in page back in place of the page named
/// `gone` (and for `also`), then signs in with `email` and `password` typed.
Step typedSignIn(const QString& gone, std::function<bool()> also, std::function<std::string()> email,
                 std::string password) {
  return {"the sign-in page again in place of " + gone.toStdString(),
          [gone, also = std::move(also)] {
            QQuickWindow* w = appWindow();
            return also() && !byName(w, gone) && fieldOn("loginPage", "emailField") && fieldOn("loginPage", "passwordField") &&
                   resting(byName(w, "signInButton")) && byName(w, "signInButton")->isEnabled();
          },
          [email = std::move(email), password = std::move(password)] {
            QQuickWindow* w = appWindow();
            screenshot(w, "sign-in-again");
            retype(w, fieldOn("loginPage", "emailField"), email());
            retype(w, fieldOn("loginPage", "passwordField"), password);
            clickOn(w, byName(w, "signInButton"));
          }};
}

/// The step that waits for the dashboard after a sign-in, then runs `check`.
Step dashboardThen(std::function<void()> check) {
  return {"the dashboard after the typed sign-in", [] { return startButton(appWindow()) != nullptr; },
          [check = std::move(check)] {
            screenshot(appWindow(), "signed-in");
            check();
          }};
}

/// Closes the start-up check's offer of a newer version when it shows; whether it did.
bool dismissUpdateOffer() {
  QQuickWindow* w = appWindow();
  QQuickItem* cancel = byName(w, "messageCancel");
  if (!cancel || !resting(cancel) || !textShown(w, "Discover the new version")) return false;
  clickOn(w, cancel);
  return true;
}

/// The IPv4 addresses the DNS server on 127.0.0.1:`port` answers for `name`
/// (A records), waiting up to 2 s; empty when it fails or gives none.
QStringList resolveA(quint16 port, const QString& name) {
  QByteArray q;
  const quint16 id = static_cast<quint16>(::getpid());
  q.append(char(id >> 8)).append(char(id & 0xff)).append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  for (const QString& label : name.split('.')) q.append(char(label.size())).append(label.toLatin1());
  q.append("\x00\x00\x01\x00\x01", 5);
  QUdpSocket socket;
  socket.writeDatagram(q, QHostAddress::LocalHost, port);
  QStringList out;
  if (!socket.waitForReadyRead(2000)) return out;
  const QByteArray r = socket.receiveDatagram().data();
  auto u16 = [&r](int at) { return at + 1 < r.size() ? (quint8(r[at]) << 8) | quint8(r[at + 1]) : -1; };
  if (r.size() < 12 || u16(0) != id || (quint8(r[3]) & 0x0f) != 0) return out;
  int at = 12;
  auto skipName = [&] {
    while (at < r.size()) {
      const quint8 len = quint8(r[at]);
      if (len == 0) { ++at; return; }
      if ((len & 0xc0) == 0xc0) { at += 2; return; }
      at += len + 1;
    }
  };
  for (int i = 0; i < u16(4); ++i) {
    skipName();
    at += 4;
  }
  for (int i = 0; i < u16(6) && at < r.size(); ++i) {
    skipName();
    const int type = u16(at), length = u16(at + 8);
    at += 10;
    if (type == 1 && length == 4 && at + 4 <= r.size())
      out << QHostAddress(quint32(u16(at)) << 16 | quint32(u16(at + 2))).toString();
    at += length;
  }
  return out;
}

/// Every message the process writes (the app's log lines among them), kept
/// while it lives; the lines still reach the console.
class LogWatch {
 public:
  LogWatch() {
    self_ = this;
    previous_ = qInstallMessageHandler(&LogWatch::handle);
  }
  ~LogWatch() {
    qInstallMessageHandler(previous_);
    self_ = nullptr;
  }
  QStringList lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (self_) {
      std::lock_guard lock(self_->mu_);
      self_->lines_ << text;
    }
    if (previous_) previous_(type, context, text);
  }
  static inline LogWatch* self_ = nullptr;
  static inline QtMessageHandler previous_ = nullptr;
  std::mutex mu_;
  QStringList lines_;
};


/// What every test here needs before the app starts.
class AppRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isolateNetwork(), "");
    display_ = std::make_unique<VirtualDisplay>();  // in the namespace its clients run in
    ASSERT_EQ(display_->error(), "");
    ASSERT_TRUE(scratch_.isValid());
    ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing (scripts/install-deps.sh)";
    // One directory of screenshots per test.
    if (const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR"); !dir.isEmpty())
      qputenv("QUARN_SCREENSHOT_DIR",
              (dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name()).toUtf8());
  }

  /// Starts the fake panel (serving `subscription` when given) and points the app at it.
  void startPanel(const QString& subscription = {}) {
    panel_ = std::make_unique<FakePanel>(PYTHON3_PATH, FAKE_PANEL_PATH, subscription);
    QDir().mkpath(scratch_.filePath("system"));
    recorder_ = std::make_unique<SystemRecorder>(scratch_.filePath("system"));
    home_ = prepareHome(scratch_, *panel_, *recorder_, *display_);
  }

  /// A web server serving one page, an ss node in front of it, and the fake
  /// panel serving a subscription of that node alone.
  void startWebBehindSs() {
    for (const char* program : {"ss-server", "curl"})
      ASSERT_FALSE(zentra::testing::FindProgram(program).empty()) << program << " is missing";
    token_ = "quarn-page-" + std::to_string(::getpid());
    const QString web = scratch_.filePath("web");
    QDir().mkpath(web);
    {
      QFile page(web + "/page.txt");
      ASSERT_TRUE(page.open(QIODevice::WriteOnly));
      page.write(token_.c_str());
    }
    webPort_ = zentra::testing::FreePort();
    webServer_ = std::make_unique<zentra::testing::Peer>(
        zentra::testing::TiedToThisProgram({PYTHON3_PATH, "-m", "http.server", std::to_string(webPort_), "--bind",
                                            "127.0.0.1", "--directory", web.toStdString()}),
        webPort_);
    ASSERT_TRUE(webServer_->Ready()) << "the web server did not start";
    const std::uint16_t ssPort = zentra::testing::FreePort();
    ssServer_ = std::make_unique<zentra::testing::Peer>(
        zentra::testing::TiedToThisProgram({zentra::testing::FindProgram("ss-server"), "-s", "127.0.0.1", "-p",
                                            std::to_string(ssPort), "-k", "node-secret", "-m", "aes-256-gcm"}),
        ssPort);
    ASSERT_TRUE(ssServer_->Ready()) << "ss-server did not start";
    const QString subscription = subscriptionFile_ = scratch_.filePath("subscription.yaml");
    {
      QFile f(subscription);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(("proxies:\n  - {name: ss-local, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
               ", cipher: aes-256-gcm, password: node-secret}\nproxy-groups:\n"
               "  - {name: Proxy, type: select, proxies: [ss-local]}\nrules:\n  - MATCH,Proxy\n")
                  .c_str());
    }
    startPanel(subscription);
  }

  /// Runs the app through its entry point while `steps` are walked; the exit status.
  int run(std::vector<Step> steps) {
    int argc = 1;
    char name[] = "QuarnHost";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QQmlApplicationEngine engine;
    appHome_ = appDataDir();
    // The update check finds nothing newer, so no offer covers the pages these roads walk.
    const QJsonObject manifest{{"version", "0.0.1"}, {"body", ""}, {"download_url", ""}};
    panelControl(*panel_, "/_script",
                 QJsonDocument(QJsonObject{{"path", "/update.json"}, {"body", manifest}}).toJson(QJsonDocument::Compact));
    if (beforeStart_) beforeStart_();
    if (!preStart_.empty()) {
      QDir().mkpath(appHome_);
      for (const auto& [file, text] : preStart_) {
        QDir().mkpath(QFileInfo(appHome_ + "/" + file).absolutePath());
        QFile f(appHome_ + "/" + file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
        f.write(text);
      }
    }
    steps.push_back({"the window to close", [] { return true; }, [this] { closeWindow(); }});
    Road road(std::move(steps), [this] {
      screenshot(appWindow(), "gave-up");
      closeWindow();
    });
    road.start();
    const int status = QuarnAppMain(argc, argv, &engine);
    EXPECT_TRUE(road.finished());
    return status;
  }

  void closeWindow() {
    if (closing_) return;
    closing_ = true;
    if (QQuickWindow* w = appWindow()) w->close();
    QTimer::singleShot(std::chrono::seconds(120), [] {
      ADD_FAILURE() << "the app did not end within 120 s of its window closing";
      QCoreApplication::exit(99);
    });
  }

  /// The step that waits for the sign-in form, ready to be filled.
  Step signInForm(std::function<void()> act) {
    return {"the sign-in page with its form ready",
            [] {
              QQuickWindow* w = appWindow();
              QQuickItem* button = byName(w, "signInButton");
              return inputOf(w, "emailField") && inputOf(w, "passwordField") && button && button->isEnabled();
            },
            std::move(act)};
  }

  /// Types the canned account into the form and presses the button.
  static void signIn() {
    QQuickWindow* w = appWindow();
    w->requestActivate();
    clickOn(w, inputOf(w, "emailField"));
    typeInto(w, "user@example.test");
    clickOn(w, inputOf(w, "passwordField"));
    typeInto(w, "secret1");
    clickOn(w, byName(w, "signInButton"));
  }

  std::unique_ptr<VirtualDisplay> display_;
  QTemporaryDir scratch_;
  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<SystemRecorder> recorder_;
  QString home_, appHome_;
  std::vector<std::pair<QString, QByteArray>> preStart_;  // files put into the app's home before it starts
  std::function<void()> beforeStart_;  // runs once the application exists, before the app starts
  bool closing_ = false;
  std::string token_;  // the page's text
  QString subscriptionFile_;
  std::uint16_t webPort_ = 0;
  std::unique_ptr<zentra::testing::Peer> webServer_, ssServer_;
};

TEST_F(AppRoad, DeepAccountRepliesAfterSignInLeaveTheAppUpAndTheNextReplyReads) {
  startPanel();
  const std::string deep = nested(100000);
  // The first account and subscription replies after sign-in are 100,000 levels deep.
  beforeStart_ = [&] {
    panelControl(*panel_, "/_script",
                 script("/api/v1/user/info", R"({"data":{"email":)" + deep + R"(,"balance":0}})", 1));
    panelControl(*panel_, "/_script",
                 script("/api/v1/user/getSubscribe", R"({"data":{"subscribe_url":)" + deep + "}}", 1));
  };
  const int status = run({
      signInForm([] { signIn(); }),
      {"both deep replies asked for, and the subscription card showing its failure",
       [&] {
         // The sign-in page gone (its exit over), the card's retry takes input.
         return panelAsked(*panel_, "/api/v1/user/info") && panelAsked(*panel_, "/api/v1/user/getSubscribe") &&
                byName(appWindow(), "subscriptionError") != nullptr && byName(appWindow(), "subscriptionRetry") &&
                byName(appWindow(), "signInButton") == nullptr;
       },
       [&] {
         screenshot(appWindow(), "deep-replies");
         clickOn(appWindow(), byName(appWindow(), "subscriptionRetry"));
       }},
      {"the account read from the next, normal replies",
       [] {
         QQuickItem* email = byName(appWindow(), "subscriptionEmail");
         return email && byName(appWindow(), "subscriptionError") == nullptr &&
                textShown(appWindow(), "user@example.test");
       },
       [] { screenshot(appWindow(), "deep-replies-then-normal"); }},
  });
  EXPECT_EQ(status, 0);
}

TEST_F(AppRoad, TooDeepStoredSettingsStartWithTheDefaultsAndKeepEverything) {
  startPanel();
  // The stored settings name a profile and a group whose "expected-status" is 100,000 levels deep.
  const std::string config = R"({"profiles":[{"id":"keep","label":"kept"}],"currentProfileId":"keep",)"
                             R"("patchKorvoConfig":{"proxy-groups":[{"name":"G","type":"select","expected-status":)" +
                             nested(100000) + "}]}}";
  QJsonObject prefs{{"config", QString::fromStdString(config)}};
  preStart_ = {{"preferences.json", QJsonDocument(prefs).toJson(QJsonDocument::Compact)},
               {"profiles/keep.yaml", "proxies: []\n"}};
  const int status = run({signInForm([&] {
    screenshot(appWindow(), "deep-settings");
    // The start kept the unreadable text beside the preferences, as it was.
    QStringList kept = QDir(appHome_).entryList({"config-unreadable-*.json"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << QDir(appHome_).entryList().join(' ').toStdString();
    EXPECT_TRUE(readFile(appHome_ + "/" + kept[0]).toStdString() == config) << "the backup holds the stored text";
    // No store cleaning: the profile the unreadable settings named is still there.
    EXPECT_TRUE(QFile::exists(appHome_ + "/profiles/keep.yaml"));
  })});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(QFile::exists(appHome_ + "/profiles/keep.yaml"));
}

TEST_F(AppRoad, TheLanguageMenuClosesOnEveryChoiceByPointerAndByKeys) {
  startPanel();
  auto languageMenu = [] {
    QQuickWindow* w = appWindow();
    QQuickItem* button = byName(w, "languageButton");
    return button ? button->findChild<QObject*>("languageMenu") : nullptr;
  };
  auto menuShown = [&] {
    QObject* m = languageMenu();
    return m && m->property("opened").toBool();
  };
  auto menuGone = [&] {
    QObject* m = languageMenu();
    return m && !m->property("visible").toBool();
  };
  struct Choice {
    QString value;  // the item's name ends in it, and the stored locale is it ("" for the system's language)
    bool byKeys;    // Down to the item and Return, in place of the pointer
  };
  const std::vector<Choice> choices = {
      {"zh_CN", false}, {"en", false}, {"ja", false}, {"system", false}, {"zh_CN", true},
  };
  // The background first: the picture covers the wide page (701 px), the gradient the narrow one (700 px).
  auto widthShown = [](int width) {
    return [width] {
      QQuickWindow* w = appWindow();
      QQuickItem* picture = byName(w, "loginBackground");
      QQuickItem* gradient = byName(w, "loginGradient");
      return w && w->width() == width &&
             (width > 700 ? picture && !gradient && picture->property("status").toInt() == 1 : gradient && !picture);
    };
  };
  std::vector<Step> steps = {
      signInForm([] { appWindow()->resize(701, 600); }),
      {"the picture behind the page at 701 px", widthShown(701),
       [] {
         screenshot(appWindow(), "signin-701");
         appWindow()->resize(700, 600);
       }},
      {"the gradient behind the page at 700 px", widthShown(700),
       [] {
         screenshot(appWindow(), "signin-700");
         appWindow()->resize(800, 600);
       }},
      {"the window back at 800 px", [] { return appWindow()->width() == 800 && byName(appWindow(), "loginBackground"); },
       {}},
  };
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Choice c = choices[i];
    const QString shot = QString("language-%1-%2").arg(i).arg(c.value);
    steps.push_back({"the language menu opened by a click on its button (choice " + std::to_string(i) + ")",
                     [] { return byName(appWindow(), "languageButton") != nullptr; },
                     [] { pointerClick(byName(appWindow(), "languageButton")); }});
    steps.push_back({"the language menu open (choice " + std::to_string(i) + ")", menuShown, [&, c] {
                       screenshot(appWindow(), "language-menu-open");
                       if (c.byKeys) {
                         // The rows run Default, then the languages in the menu's order.
                         int row = -1;
                         QObject* m = languageMenu();
                         for (int r = 0; r < m->property("count").toInt(); ++r) {
                           QQuickItem* item = nullptr;
                           QMetaObject::invokeMethod(m, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, r));
                           if (item && item->objectName() == "language_" + c.value) row = r;
                         }
                         ASSERT_GE(row, 0);
                         // Down until the row is the menu's current one, each key awaited.
                         for (int press = 0; press <= m->property("count").toInt() &&
                                             m->property("currentIndex").toInt() != row;
                              ++press) {
                           const int before = m->property("currentIndex").toInt();
                           xdotool({"key", "Down"});
                           QElapsedTimer t;
                           t.start();
                           while (m->property("currentIndex").toInt() == before && t.elapsed() < 10000)
                             QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                         }
                         ASSERT_EQ(m->property("currentIndex").toInt(), row) << "Down keys reach the row";
                         xdotool({"key", "Return"});
                       } else {
                         pointerClick(byName(appWindow(), "language_" + c.value));
                       }
                     }});
    steps.push_back({"the language menu closed after choosing " + c.value.toStdString() +
                         (c.byKeys ? " by keys" : " by pointer"),
                     [&, c] {
                       return menuGone() && storedLocale(appHome_) == (c.value == "system" ? QString() : c.value);
                     },
                     [shot] { screenshot(appWindow(), shot); }});
  }
  EXPECT_EQ(run(std::move(steps)), 0);
}

TEST_F(AppRoad, AnEngineKilledUnderARunningProxyEndsTheRunAndOnePressStartsAgain) {
  startWebBehindSs();
  if (HasFatalFailure()) return;
  const std::string token = token_;
  const std::uint16_t webPort = webPort_;

  std::string mixedPort;
  long killed = -1;
  std::size_t setAt = std::string::npos, clearAt = std::string::npos;
  bool sawNotice = false;
  Fetch fetch;
  auto running = [] { return startLabel(appWindow()).contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$")); };
  const int status = run({
      signInForm([] { signIn(); }),
      {"the dashboard with the subscription imported and its check ended",
       [&] {
         return startButton(appWindow()) && startLabel(appWindow()) == "Open Connect" &&
                panelAsked(*panel_, "/sub/tok-7f3a") && byName(appWindow(), "loadingOverlay") == nullptr;
       },
       [] { clickOn(appWindow(), startButton(appWindow())); }},
      {"the system proxy pointed at the mixed port and the run time shown",
       [&] {
         const Calls set = recorder_->settingCalls();
         for (const Call& c : set)
           if (c.size() == 4 && c[0] == "-setwebproxy") mixedPort = c[3];
         return !mixedPort.empty() && running();
       },
       [&] {
         setAt = find(recorder_->settingCalls(), {{"-setwebproxystate", "Wi-Fi", "on"}});
         killed = enginePid();
         ASSERT_GT(killed, 0) << "no QuarnCore child runs";
         ::kill(static_cast<pid_t>(killed), SIGKILL);
       }},
      {"the run ended with the engine: system proxy cleared, start button stopped, the notice shown",
       [&] {
         sawNotice = sawNotice || textShown(appWindow(), "socket done");  // a passing notice
         clearAt = find(recorder_->settingCalls(), clearCalls("Wi-Fi"), setAt + 1);
         return processEnded(killed) && clearAt != std::string::npos && startLabel(appWindow()) == "Open Connect" &&
                sawNotice;
       },
       [&] {
         screenshot(appWindow(), "engine-killed");
         clickOn(appWindow(), startButton(appWindow()));
       }},
      {"one press running again on a new engine, the system proxy set once more",
       [&] {
         const long pid = enginePid();
         return pid > 0 && pid != killed && running() &&
                find(recorder_->settingCalls(), {{"-setwebproxystate", "Wi-Fi", "on"}}, clearAt) != std::string::npos;
       },
       [&] {
         for (const Call& c : recorder_->settingCalls())
           if (c.size() == 4 && c[0] == "-setwebproxy") mixedPort = c[3];
         fetch.start({"-x", QString::fromStdString("http://127.0.0.1:" + mixedPort),
                      QString("http://127.0.0.1:%1/page.txt").arg(webPort)});
       }},
      {"a page fetched through the new engine's mixed port", [&] { return fetch.done(); },
       [&] {
         EXPECT_EQ(fetch.body(), token) << fetch.describe();
         screenshot(appWindow(), "engine-restarted");
       }},
  });
  EXPECT_EQ(status, 0);
  // Everything the app set is off at the end.
  for (const auto& [setting, value] : finalStates(recorder_->settingCalls())) EXPECT_EQ(value, "off") << setting;
}

// A password that ends in two blanks travels as typed: to the registration,
// to the app's own sign-in after it, and to the sign-in the user types.
TEST_F(AppRoad, APasswordEndingInBlanksRegistersAndSignsInAsTyped) {
  startPanel();
  const std::string typed = "secret12  ";
  const QString login = "/api/v1/passport/auth/login", reg = "/api/v1/passport/auth/register";
  QString email;
  EXPECT_EQ(run({
                signInForm([this] {
                  // The app's own sign-in right after the registration is refused once,
                  // so that the user signs in by hand.
                  panelControl(*panel_, "/_script",
                               R"({"path":"/api/v1/passport/auth/login","status":500,"times":1,)"
                               R"("body":{"message":"稍后再试","data":null}})");
                  appWindow()->requestActivate();
                  tap(byName(appWindow(), "registerLink"));
                }),
                {"the registration form with its code field",
                 [] {
                   QQuickWindow* w = appWindow();
                   return byName(w, "registerPage") && fieldOn("registerPage", "emailField") && fieldOn("registerPage", "passwordField") &&
                          fieldOn("registerPage", "codeField") && resting(byName(w, "registerButton"));
                 },
                 [&] {
                   QQuickWindow* w = appWindow();
                   w->requestActivate();
                   retype(w, fieldOn("registerPage", "emailField"), "fresh");
                   retype(w, fieldOn("registerPage", "passwordField"), typed);
                   retype(w, fieldOn("registerPage", "codeField"), "123456");
                   tap(byName(w, "registerButton"));
                 }},
                {"the account registered and the app's own sign-in refused, the form still shown",
                 [&] {
                   QQuickWindow* w = appWindow();
                   return panelPasswords(*panel_, login).size() == 1 && byName(w, "registerPage") &&
                          findItem(byName(w, "registerPage"),
                                   [](QQuickItem* i) { return i->objectName() == "errorBox" && shown(i); });
                 },
                 [&] {
                   screenshot(appWindow(), "registered");
                   email = panelEmail(*panel_, reg);
                   tap(byName(appWindow(), "backButton"));
                 }},
                typedSignIn("registerPage", [] { return true; }, [&] { return email.toStdString(); }, typed),
                dashboardThen([&] {
                  const QString want = QString::fromStdString(typed);
                  EXPECT_EQ(panelPasswords(*panel_, reg), QStringList{want});
                  EXPECT_EQ(panelPasswords(*panel_, login), (QStringList{want, want}));
                }),
            }),
            0);
  EXPECT_FALSE(email.isEmpty());
}

// A reset to a password that ends in two blanks, then the sign-in typed with it.
TEST_F(AppRoad, APasswordEndingInBlanksResetsAndSignsInAsTyped) {
  startPanel();
  const std::string typed = "renewed1  ";
  const std::string email = "keeper@example.test";
  const QString login = "/api/v1/passport/auth/login", forget = "/api/v1/passport/auth/forget";
  EXPECT_EQ(run({
                signInForm([&] {
                  // An account of the panel's own, whose password the user then forgets.
                  panelControl(*panel_, "/api/v1/passport/auth/register",
                               QByteArray(R"({"email":")") + email.c_str() +
                                   R"(","password":"first-one","email_code":"123456"})");
                  appWindow()->requestActivate();
                  tap(byName(appWindow(), "forgotPasswordLink"));
                }),
                {"the reset form",
                 [] {
                   QQuickWindow* w = appWindow();
                   return byName(w, "resetPasswordPage") && fieldOn("resetPasswordPage", "emailField") && fieldOn("resetPasswordPage", "codeField") &&
                          fieldOn("resetPasswordPage", "passwordField") && resting(byName(w, "resetButton"));
                 },
                 [&] {
                   QQuickWindow* w = appWindow();
                   w->requestActivate();
                   retype(w, fieldOn("resetPasswordPage", "emailField"), email);
                   retype(w, fieldOn("resetPasswordPage", "codeField"), "123456");
                   retype(w, fieldOn("resetPasswordPage", "passwordField"), typed);
                   tap(byName(w, "resetButton"));
                 }},
                typedSignIn("resetPasswordPage", [&] { return panelPasswords(*panel_, forget).size() == 1; },
                            [&] { return email; }, typed),
                dashboardThen([&] {
                  const QString want = QString::fromStdString(typed);
                  EXPECT_EQ(panelPasswords(*panel_, forget), QStringList{want});
                  EXPECT_EQ(panelPasswords(*panel_, login), QStringList{want});
                }),
            }),
            0);
}

// The engine killed while the user signs in, before the import checks the
// subscription: the import fails, no profile file appears, and the dashboard
// shows the engine disconnected.
TEST_F(AppRoad, AnEngineKilledDuringTheSignInImportsNothing) {
  startWebBehindSs();
  if (HasFatalFailure()) return;
  auto profileFiles = [] { return QDir(appDataDir() + "/profiles").entryList({"*.yaml"}, QDir::Files); };
  long killed = -1;
  EXPECT_EQ(run({
                signInForm([&] {
                  // The subscription's reply takes 8 s, time for the engine to come up
                  // with the dashboard and be killed before the import checks it.
                  QJsonObject slow{{"path", "/sub/tok-7f3a"}, {"status", 200}, {"delay", 8}, {"times", 1},
                                   {"content_type", "text/yaml"}, {"body", readFile(subscriptionFile_)}};
                  panelControl(*panel_, "/_script", QJsonDocument(slow).toJson(QJsonDocument::Compact));
                  signIn();
                }),
                {"the engine up and the subscription asked for",
                 [&] { return enginePid() > 0 && panelAsked(*panel_, "/sub/tok-7f3a"); },
                 [&] {
                   killed = enginePid();
                   ::kill(static_cast<pid_t>(killed), SIGKILL);
                 }},
                {"the import over, the engine shown disconnected",
                 [&] {
                   return processEnded(killed) && byName(appWindow(), "loadingOverlay") == nullptr &&
                          textShown(appWindow(), "Disconnected");
                 },
                 [&] {
                   screenshot(appWindow(), "import-refused");
                   EXPECT_EQ(profileFiles(), QStringList()) << "a profile was written without its check";
                 }},
            }),
            0);
}

TEST_F(AppRoad, ATapOnTheLoadingOverlayOnlyDismissesItAlsoAfterClearDataAndANewSignIn) {
  startPanel();
  // The subscription read is held, so the check's overlay lies over the dashboard for a while.
  auto holdSubscription = [this] {
    const QJsonObject body{{"data", QJsonObject{{"expired_at", 1893456000}, {"u", 1024}, {"d", 4096},
                                                {"transfer_enable", 107374182400.0},
                                                {"plan", QJsonObject{{"id", 1}, {"name", "基础套餐"}, {"month_price", 1500}}},
                                                {"subscribe_url", panel_->url("/sub/tok-7f3a").toString()},
                                                {"reset_day", 5}}}};
    QJsonObject s{{"path", "/api/v1/user/getSubscribe"}, {"body", body}, {"delay", 12}, {"times", 3}};
    panelControl(*panel_, "/_script", QJsonDocument(s).toJson(QJsonDocument::Compact));
  };
  // Developer mode on, so the developer page (with Clear Data) is offered.
  preStart_ = {{"preferences.json", R"({"config":"{\"appSetting\":{\"developerMode\":true}}"})"}};
  beforeStart_ = holdSubscription;
  auto sheetOpened = [] {
    QQuickItem* sheet = byName(appWindow(), "proxiesSheet");
    return sheet && sheet->property("opened").toBool();
  };
  auto dashboardCurrent = [] {
    QQuickItem* page = byName(appWindow(), "page_dashboard");
    return page && page->property("current").toBool();
  };
  // The overlay over the node card, tapped there with the real pointer; the
  // overlay goes and nothing else happens: no node sheet, no other page.
  auto tapRound = [&](const std::string& round) -> std::vector<Step> {
    return {
        {"the loading overlay over the node card (" + round + ")",
         [] {
           QQuickWindow* w = appWindow();
           // The start-up check's offer of a newer version may come first.
           if (dismissUpdateOffer()) return false;
           return byName(w, "signInButton") == nullptr && byName(w, "messageDialogText") == nullptr &&
                  byName(w, "loadingOverlay") && resting(byName(w, "nodeSelector"));
         },
         [round] {
           screenshot(appWindow(), QString::fromStdString("overlay-" + round));
           pointerClick(byName(appWindow(), "nodeSelector"));
         }},
        {"the overlay dismissed by the tap (" + round + ")",
         [] { return byName(appWindow(), "loadingOverlay") == nullptr; },
         [&, round] {
           screenshot(appWindow(), QString::fromStdString("overlay-tapped-" + round));
           EXPECT_FALSE(sheetOpened()) << round;
           EXPECT_TRUE(dashboardCurrent()) << round;
           EXPECT_FALSE(textShown(appWindow(), "Buy a plan")) << round;
         },
         std::chrono::seconds(10)},
        // Held replies come once the check has moved on; nothing opens meanwhile.
        {"the check's subscription import (" + round + ")",
         [this] { return panelAsked(*panel_, "/sub/tok-7f3a"); },
         [&, round] {
           EXPECT_FALSE(sheetOpened()) << round;
           EXPECT_TRUE(dashboardCurrent()) << round;
           panelControl(*panel_, "/_reset", "{}");
         }},
    };
  };
  std::vector<Step> steps = {signInForm([] { signIn(); })};
  for (Step& s : tapRound("first sign-in")) steps.push_back(std::move(s));
  const std::vector<std::pair<std::string, QString>> toClearData = {
      {"the account page's tools button", "supportTools"},
      {"the tools page's developer row", "developer"},
      {"the developer page's Clear Data row", "developer_clearData"},
      {"Clear Data's confirmation", "clearDataConfirm"},
  };
  steps.push_back({"the profile rail item", [] { return byName(appWindow(), "rail_profile") != nullptr; },
                   [] { pointerClick(byName(appWindow(), "rail_profile")); }});
  for (const auto& [what, name] : toClearData)
    steps.push_back({what, [name] { return resting(byName(appWindow(), name)); },
                     [name] { press(appWindow(), byName(appWindow(), name)); }});
  // Back to the account page, one screen at a time.
  for (const QString screen : {"developerView", "toolsList"})
    steps.push_back({"Clear Data done, " + screen.toStdString() + " shown",
                     [screen] {
                       return byName(appWindow(), "clearDataDialog") == nullptr &&
                              resting(byName(appWindow(), screen));
                     },
                     [] { xdotool({"key", "Escape"}); }});
  steps.push_back({"the account page's sign-out button", [] { return resting(byName(appWindow(), "accountLogout")); },
                   [] { press(appWindow(), byName(appWindow(), "accountLogout")); }});
  steps.push_back({"the sign-out confirmation", [] { return resting(byName(appWindow(), "confirmLogout")); },
                   [] { press(appWindow(), byName(appWindow(), "confirmLogout")); }});
  // The sign-in page back, its entrance over.
  steps.push_back({"the sign-in page again, at rest",
                   [] { return byName(appWindow(), "logoutDialog") == nullptr && resting(byName(appWindow(), "signInButton")); },
                   [] { screenshot(appWindow(), "signed-out"); }});
  steps.push_back(signInForm([holdSubscription] {
    holdSubscription();
    signIn();
  }));
  for (Step& s : tapRound("after Clear Data and a new sign-in")) steps.push_back(std::move(s));
  EXPECT_EQ(run(std::move(steps)), 0);
}

TEST_F(AppRoad, CampusModeOnAndOffRestartsTheEngineQuietlyAndItsDnsFollows) {
  startPanel();
  LogWatch log;
  // The campus card on the dashboard; the app's DNS (listening on 127.0.0.1:1053) once the mode is on.
  preStart_ = {{"preferences.json",
                R"({"config":"{\"appSetting\":{\"dashboardWidgets\":[\"outboundMode\",\"campusNetwork\"]}}"})"}};
  const quint16 dnsPort = 1053;
  QStringList dialogs;   // every message dialog text seen, in order
  QStringList progress;  // every progress text seen, in order
  auto watch = [&] {
    QQuickWindow* w = appWindow();
    if (QQuickItem* t = byName(w, "messageDialogText"); t && (dialogs.isEmpty() || dialogs.last() != t->property("text")))
      dialogs << t->property("text").toString();
    if (QQuickItem* t = byName(w, "campusProgressText"); t && (progress.isEmpty() || progress.last() != t->property("text")))
      progress << t->property("text").toString();
  };
  auto finalDialog = [&](const QString& text) {
    return [&, text] {
      watch();
      QQuickItem* t = byName(appWindow(), "messageDialogText");
      return t && t->property("text").toString() == text && byName(appWindow(), "campusProgress") == nullptr &&
             resting(byName(appWindow(), "messageConfirm"));
    };
  };
  auto campusOn = [] {
    QQuickItem* s = byName(appWindow(), "campusSwitch");
    return s && s->property("checked").toBool();
  };
  // The end of a switch: only the final message was shown, only the two progress texts.
  auto ended = [&](const QString& done, const QString& doing, bool on) {
    screenshot(appWindow(), "campus-" + done);
    EXPECT_EQ(dialogs, QStringList{"Campus network mode " + done + " and effective"});
    // The first text gives way to the second within the same turn; only these two may show.
    EXPECT_TRUE(!progress.isEmpty() && progress.last() == "Campus network mode launched")
        << progress.join('|').toStdString();
    for (const QString& p : progress)
      EXPECT_TRUE(p == doing + " campus network mode..." || p == "Campus network mode launched") << p.toStdString();
    EXPECT_EQ(campusOn(), on);
    clickOn(appWindow(), byName(appWindow(), "messageConfirm"));
  };
  QStringList answered;
  // A window tall enough to show the campus card below the others.
  auto inView = [](QQuickItem* item) {
    QQuickWindow* w = appWindow();
    return item && w && item->mapToScene(QPointF(0, item->height())).y() <= w->height();
  };
  std::vector<Step> steps = {
      signInForm([] {
        appWindow()->resize(1200, 1000);
        signIn();
      }),
      {"the dashboard with the campus card, the subscription check ended",
       [&] {
         if (dismissUpdateOffer()) return false;
         QQuickWindow* w = appWindow();
         return byName(w, "messageDialogText") == nullptr && panelAsked(*panel_, "/sub/tok-7f3a") &&
                byName(w, "loadingOverlay") == nullptr && resting(byName(w, "campusSwitch")) &&
                inView(byName(w, "campusSwitch"));
       },
       [&] {
         screenshot(appWindow(), "campus-off");
         // Each frame, so that no dialog or progress text passes unseen.
         QObject::connect(appWindow(), &QQuickWindow::afterAnimating, watch);
         pointerClick(byName(appWindow(), "campusSwitch"));
       }},
      {"the campus mode's confirmation", [] { return resting(byName(appWindow(), "campusYes")); },
       [&] {
         screenshot(appWindow(), "campus-confirm");
         dialogs.clear();
         pointerClick(byName(appWindow(), "campusYes"));
       }},
      {"the message that the campus mode is enabled", finalDialog("Campus network mode enabled and effective"),
       [&] { ended("enabled", "Enabling", true); }},
      {"the engine's DNS answering the campus names from the hosts table",
       [&] {
         // The message closed (its exit over), no progress showing, the switch on, and the names
         // resolved from the hosts table.
         if (byName(appWindow(), "messageDialogText") || byName(appWindow(), "campusProgressText") || !campusOn() ||
             !resting(byName(appWindow(), "campusSwitch")))
           return false;
         answered = resolveA(dnsPort, "campus.example.test") + resolveA(dnsPort, "library.example.test");
         return answered == QStringList{"127.0.0.1", "10.0.0.2"};
       },
       [&] {
         dialogs.clear();
         progress.clear();
         pointerClick(byName(appWindow(), "campusSwitch"));
       },
       std::chrono::seconds(60)},
      {"the message that the campus mode is disabled", finalDialog("Campus network mode disabled and effective"),
       [&] { ended("disabled", "Disabling", false); }},
      {"the engine's DNS no longer answering the campus names",
       [&] {
         answered = resolveA(dnsPort, "campus.example.test") + resolveA(dnsPort, "library.example.test");
         return !answered.contains("127.0.0.1") && !answered.contains("10.0.0.2");
       },
       [] {}, std::chrono::seconds(60)},
  };
  EXPECT_EQ(run(std::move(steps)), 0);
  // No engine error reached the log or a notice on the way.
  for (const QString& line : log.lines())
    for (const char* error : {"no such file or directory", "SAFE_PATHS", "message: "})
      EXPECT_FALSE(line.contains(error) && !line.contains("缓存清理")) << line.toStdString();

}

}  // namespace
