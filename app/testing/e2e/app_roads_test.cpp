// The app as a user meets it when something goes wrong: panel replies too
// deeply nested to read, stored settings too deep to read, the sign-in page's
// language menu chosen with the real pointer and keys, and the engine killed
// under a running proxy. Each test runs in a process of its own (one ctest
// entry each): the process moves into a network namespace with only loopback
// up and starts a virtual display of its own before anything else. With
// QUARN_SCREENSHOT_DIR set the tests save their screenshots there.

#include "app/testing/e2e/road.h"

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

/// What every test here needs before the app starts.
class AppRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isolateNetwork(), "");
    ASSERT_EQ(display_.error(), "");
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
    home_ = prepareHome(scratch_, *panel_, *recorder_, display_);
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

  VirtualDisplay display_;
  QTemporaryDir scratch_;
  std::unique_ptr<FakePanel> panel_;
  std::unique_ptr<SystemRecorder> recorder_;
  QString home_, appHome_;
  std::vector<std::pair<QString, QByteArray>> preStart_;  // files put into the app's home before it starts
  std::function<void()> beforeStart_;  // runs once the application exists, before the app starts
  bool closing_ = false;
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
  for (const char* program : {"ss-server", "curl"})
    ASSERT_FALSE(zentra::testing::FindProgram(program).empty()) << program << " is missing";
  // The web server at the far end, and the ss node in front of it.
  const std::string token = "quarn-crash-" + std::to_string(::getpid());
  const QString web = scratch_.filePath("web");
  QDir().mkpath(web);
  {
    QFile page(web + "/page.txt");
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write(token.c_str());
  }
  const std::uint16_t webPort = zentra::testing::FreePort();
  zentra::testing::Peer webServer(zentra::testing::TiedToThisProgram({PYTHON3_PATH, "-m", "http.server",
                                                                      std::to_string(webPort), "--bind", "127.0.0.1",
                                                                      "--directory", web.toStdString()}),
                                  webPort);
  ASSERT_TRUE(webServer.Ready()) << "the web server did not start";
  const std::uint16_t ssPort = zentra::testing::FreePort();
  zentra::testing::Peer ssServer(zentra::testing::TiedToThisProgram({zentra::testing::FindProgram("ss-server"), "-s",
                                                                     "127.0.0.1", "-p", std::to_string(ssPort), "-k", "crash-secret", "-m", "aes-256-gcm"}),
                                 ssPort);
  ASSERT_TRUE(ssServer.Ready()) << "ss-server did not start";
  const QString subscription = scratch_.filePath("subscription.yaml");
  {
    QFile f(subscription);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("proxies:\n  - {name: ss-local, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
             ", cipher: aes-256-gcm, password: crash-secret}\nproxy-groups:\n"
             "  - {name: Proxy, type: select, proxies: [ss-local]}\nrules:\n  - MATCH,Proxy\n")
                .c_str());
  }
  startPanel(subscription);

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

}  // namespace
