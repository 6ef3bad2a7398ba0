// The user's main road through the whole app, as the host runs it: a fresh
// home (holding only the geodata the engine would download), the
// configuration from the fake panel, sign-in typed into the page, the
// account's subscription (one ss node, a local ss-server) imported, the start
// button pressed, a web page fetched through the mixed port, the window
// closed (it hides; the engine runs on) and the app ended. A recording script stands in for networksetup and route; it must see
// the system proxy set to the mixed port and then cleared, and the engine must
// be gone once the app has ended.
//
// The test moves its own process into a network namespace with only loopback
// up before anything starts, so no default of the app or the engine can
// reach out, and starts a virtual display of its own. With
// QUARN_SCREENSHOT_DIR set it saves signin.png, dashboard-stopped.png and
// dashboard-running.png there.

#include "app/testing/e2e/road.h"

namespace {

using namespace app::e2e;

TEST(MainRoadTest, SignInImportStartBrowseThroughTheNodeAndQuit) {
  // Before any thread or child exists.
  const std::string isolated = isolateNetwork();
  ASSERT_EQ(isolated, "");
  for (const char* program : {"ss-server", "curl"})
    ASSERT_FALSE(zentra::testing::FindProgram(program).empty())
        << program << " is missing (scripts/install-deps.sh installs it)";
  VirtualDisplay display;
  ASSERT_EQ(display.error(), "");
  // A tray host on the display, as a user's desktop has.
  TrayHost trayHost(display.display());
  ASSERT_EQ(trayHost.error(), "");

  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString home = scratch.filePath("home");
  const QString runtime = scratch.filePath("runtime");
  const QString systemDir = scratch.filePath("system");
  for (const QString& d : {home, runtime, systemDir}) ASSERT_TRUE(QDir().mkpath(d));
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  // The web server at the far end, and the ss node in front of it.
  const std::string token = "quarn-e2e-" + std::to_string(::getpid());
  const std::string web = scratch.filePath("web").toStdString();
  QDir().mkpath(QString::fromStdString(web));
  {
    QFile page(QString::fromStdString(web + "/page.txt"));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write(token.c_str());
  }
  const std::uint16_t webPort = zentra::testing::FreePort();
  zentra::testing::Peer webServer(zentra::testing::TiedToThisProgram({PYTHON3_PATH, "-m", "http.server",
                                                                      std::to_string(webPort), "--bind", "127.0.0.1",
                                                                      "--directory", web}),
                                  webPort);
  ASSERT_TRUE(webServer.Ready()) << "the web server did not start";
  const std::uint16_t ssPort = zentra::testing::FreePort();
  const QString ssLog = scratch.filePath("ss-server.log");
  zentra::testing::Peer ssServer(zentra::testing::TiedToThisProgram({"/bin/sh", "-c",
                                  "exec " + zentra::testing::FindProgram("ss-server") + " -s 127.0.0.1 -p " +
                                      std::to_string(ssPort) + " -k e2e-secret -m aes-256-gcm -v >'" +
                                      ssLog.toStdString() + "' 2>&1"}),
                                 ssPort);
  ASSERT_TRUE(ssServer.Ready()) << "ss-server did not start: " << readFile(ssLog).toStdString();

  const QString subscription = scratch.filePath("subscription.yaml");
  {
    QFile f(subscription);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("proxies:\n"
             "  - {name: ss-local, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
             ", cipher: aes-256-gcm, password: e2e-secret}\n"
             "proxy-groups:\n"
             "  - {name: Proxy, type: select, proxies: [ss-local]}\n"
             "rules:\n"
             "  - MATCH,Proxy\n")
                .c_str());
  }
  app::testing::FakePanel panel(PYTHON3_PATH, FAKE_PANEL_PATH, subscription);
  SystemRecorder recorder(systemDir);

  // A fresh home on the display of our own; every outside service the app
  // knows of points at the fake panel, and no session bus is reachable.
  ASSERT_EQ(prepareHome(scratch, panel, recorder, display), home);

  int argc = 1;
  char name[] = "QuarnHost";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QQmlApplicationEngine engine;
  ASSERT_TRUE(waitForTray());
  placeTrayHost();
  // The app's home, where the engine keeps its geodata. A fresh user has none:
  // the app copies what ships beside it, and the profile (which has no "dns"
  // section, so the app's default DNS with its "geosite:cn" policy and "gfw"
  // filter applies) must start with those files alone, as the namespace
  // reaches no geodata address.
  const QString appHome = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  ASSERT_TRUE(appHome.startsWith(home)) << appHome.toStdString();
  ASSERT_FALSE(QDir(appHome).exists());

  auto window = [] {
    for (QWindow* w : QGuiApplication::topLevelWindows())
      if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isExposed()) return q;
    return static_cast<QQuickWindow*>(nullptr);
  };
  auto panelScript = [&panel](const QJsonObject& script) {
    QNetworkAccessManager net;
    QNetworkRequest request(panel.url("/_script"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = net.post(request, QJsonDocument(script).toJson());
    QEventLoop wait;
    QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
    wait.exec();
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
    reply->deleteLater();
  };
  auto panelAsked = [&panel](const QString& path) { return app::e2e::panelAsked(panel, path); };

  const std::string email = "user@example.test", password = "secret1";
  std::string mixedPort;
  long engine_pid = -1;
  Fetch viaHttp, viaSocks;
  bool closed = false;
  // The session asks the app to end (the window itself only hides on a close request).
  auto closeWindow = [&] {
    closed = true;
    if (QQuickWindow* w = window()) w->close();
    // The close minimises the app to the tray (minimising on exit is on);
    // the desktop then asks it to end. If its exit hangs, the test stops it.
    QuarnWindowExtCall("shouldTerminate");
    QTimer::singleShot(std::chrono::seconds(120), [] {
      ADD_FAILURE() << "the app did not end within 120 s of its window closing";
      QCoreApplication::exit(99);
    });
  };

  // The fake panel's manifest names 9.1.0, ahead of the built version: the
  // start-up check offers it over the sign-in page.
  // The offer's own dialog, by the version line in its band.
  auto updateOffer = [&window]() -> QQuickItem* {
    QQuickWindow* w = window();
    return w ? findItem(w->contentItem(),
                        [](QQuickItem* i) {
                          return i->objectName() == "updateVersion" && shown(i) &&
                                 i->property("text").toString().contains("(macOS (");
                        })
             : nullptr;
  };
  // A button of the dialog that holds `text`.
  auto buttonOf = [](QQuickItem* text, const QString& name) -> QQuickItem* {
    QQuickItem* box = text;
    while (box && !QByteArray(box->metaObject()->className()).startsWith("QQuickPopupItem")) box = box->parentItem();
    return box ? findItem(box, [&](QQuickItem* i) { return i->objectName() == name && shown(i); }) : nullptr;
  };
  auto opaque = [](QQuickItem* item) {  // its dialog's entrance over
    for (; item; item = item->parentItem())
      if (item->opacity() < 1) return false;
    return true;
  };
  auto titled = [&window](const QString& title) {
    QQuickWindow* w = window();
    return w && findItem(w->contentItem(), [&](QQuickItem* i) {
             return shown(i) && i->property("text").toString() == title && i->objectName().isEmpty();
           }) != nullptr;
  };
  std::vector<Step> steps = {
      {"the start-up check's offer of the manifest's newer version",
       [&] { return updateOffer() && opaque(updateOffer()) && buttonOf(updateOffer(), "updateCancel"); },
       [&] {
         QQuickWindow* w = window();
         QQuickItem* title = buttonOf(updateOffer(), "updateTitle");
         EXPECT_EQ(title ? title->property("text").toString() : QString(), "Discover the new version");
         const QString offer = updateOffer()->property("text").toString();
         EXPECT_TRUE(offer == "9.1.0 (macOS (Apple Silicon))" || offer == "9.1.0 (macOS (Intel))") << offer.toStdString();
         QQuickItem* notes = buttonOf(updateOffer(), "updateNotesText");
         EXPECT_EQ(notes ? notes->property("text").toString() : QString(), "修复若干问题");
         QQuickItem* download = buttonOf(updateOffer(), "updateDownload");
         EXPECT_EQ(buttonOf(updateOffer(), "updateCancel")->property("text").toString(), "Cancel");
         EXPECT_EQ(download ? download->property("text").toString() : QString(), "Go to download");
         screenshot(w, "update-offer");
         clickOn(w, buttonOf(updateOffer(), "updateCancel"));
       }},
      {"the update offer closed", [&] { return updateOffer() == nullptr; }, [] {}},
      {"the sign-in page with its form ready (the configuration loaded from the fake panel)",
       [&] {
         QQuickWindow* w = window();
         QQuickItem* button = byName(w, "signInButton");
         return inputOf(w, "emailField") && inputOf(w, "passwordField") && button && button->isEnabled();
       },
       [&] {
         QQuickWindow* w = window();
         w->requestActivate();
         screenshot(w, "signin");
         clickOn(w, inputOf(w, "emailField"));
         typeInto(w, email);
         clickOn(w, inputOf(w, "passwordField"));
         typeInto(w, password);
       }},
      {"the typed e-mail address and password in their fields",
       [&] {
         QQuickWindow* w = window();
         QQuickItem* e = inputOf(w, "emailField");
         QQuickItem* p = inputOf(w, "passwordField");
         return e && p && e->property("text").toString().toStdString() == email &&
                p->property("text").toString().toStdString() == password;
       },
       [&] { clickOn(window(), byName(window(), "signInButton")); }},
      {"the dashboard with the start button, the subscription imported from the panel and its check ended",
       [&] {
         // The check's loading overlay lies over the page until the check ends; a tap on it only dismisses it.
         return startButton(window()) && !startLabel(window()).isEmpty() && panelAsked("/sub/tok-7f3a") &&
                byName(window(), "loadingOverlay") == nullptr;
       },
       [&] {
         screenshot(window(), "dashboard-stopped");
         EXPECT_EQ(startLabel(window()).toStdString(), "Open Connect");
         engine_pid = enginePid();
         EXPECT_GT(engine_pid, 0) << "no QuarnCore child runs";
         clickOn(window(), startButton(window()));
       }},
      {"the system proxy pointed at the mixed port",
       [&] {
         for (const Call& c : recorder.settingCalls())
           if (c.size() == 4 && c[0] == "-setwebproxy") {
             mixedPort = c[3];
             return true;
           }
         return false;
       },
       [&] {
         viaHttp.start({"-x", QString::fromStdString("http://127.0.0.1:" + mixedPort),
                        QString("http://127.0.0.1:%1/page.txt").arg(webPort)});
       }},
      {"the page fetched through the mixed port as an HTTP proxy", [&] { return viaHttp.done(); },
       [&] {
         EXPECT_EQ(viaHttp.body(), token) << viaHttp.describe();
         viaSocks.start({"--socks5", QString::fromStdString("127.0.0.1:" + mixedPort),
                         QString("http://127.0.0.1:%1/page.txt").arg(webPort)});
       }},
      {"the page fetched through the mixed port as a SOCKS5 proxy", [&] { return viaSocks.done(); },
       [&] { EXPECT_EQ(viaSocks.body(), token) << viaSocks.describe(); }},
      {"the start button showing the running time",
       [&] { return startLabel(window()).contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$")); },
       [&] {
         screenshot(window(), "dashboard-running");
         clickOn(window(), byName(window(), "rail_profile"));
       }},
      // The manual check of the about page, against the built version.
      {"the account page's tools button", [&] { return resting(byName(window(), "supportTools")); },
       [&] { press(window(), byName(window(), "supportTools")); }},
      {"the tools page's About row", [&] { return resting(byName(window(), "about")); },
       [&] { press(window(), byName(window(), "about")); }},
      {"the about page with its update card",
       [&] { return byName(window(), "aboutVersionText") && resting(byName(window(), "aboutCheckUpdate")); },
       [&] {
         EXPECT_EQ(byName(window(), "aboutVersionText")->property("text").toString(), "v" QUARN_APP_VERSION);
         // Once, the manifest names the built version itself, with a "v" and blanks.
         panelScript(QJsonObject{{"path", "/update.json"}, {"times", 1},
                                 {"body", QJsonObject{{"version", " v" QUARN_APP_VERSION " "}, {"body", "same"}}}});
         press(window(), byName(window(), "aboutCheckUpdate"));
       }},
      {"the latest-version message of the about page's check",
       [&] {
         QQuickItem* text = byName(window(), "messageDialogText");
         return text && opaque(text) &&
                text->property("text").toString() == "The current application is already the latest version";
       },
       [&] {
         EXPECT_TRUE(titled("Check for updates"));
         screenshot(window(), "about-latest");
         clickOn(window(), byName(window(), "messageConfirm"));
       }},
      {"the latest-version message closed", [&] { return byName(window(), "messageDialogText") == nullptr; },
       [&] { press(window(), byName(window(), "aboutCheckUpdate")); }},
      {"the about page's offer of the manifest's newer version",
       [&] { return updateOffer() && opaque(updateOffer()); },
       [&] {
         EXPECT_TRUE(updateOffer()->property("text").toString().startsWith("9.1.0 (macOS ("));
         screenshot(window(), "about-update-offer");
         clickOn(window(), buttonOf(updateOffer(), "updateCancel"));
       }},
      {"the about page's offer closed", [&] { return updateOffer() == nullptr; },
       [&] { EXPECT_TRUE(sendDeleteWindow(window())); }},
      // minimizeOnExit is on by default: the close request hides the window
      // and the engine keeps running; the session then ends the app.
      {"the window hidden by the close request, the engine still running",
       [&] { return window() == nullptr; },
       [&] {
         EXPECT_FALSE(processEnded(engine_pid)) << "QuarnCore " << engine_pid << " ended with the close request";
         closeWindow();
       }},
  };
  Road road(std::move(steps), [&] {
    if (QQuickWindow* w = window()) {
      screenshot(w, "gave-up");
      // What stood on the screen instead, and what the app had asked the panel for.
      findItem(w->contentItem(), [](QQuickItem* i) {
        if (i->objectName() == "messageDialogText" && shown(i))
          ADD_FAILURE() << "a message dialog shows: " << i->property("text").toString().toStdString();
        return false;
      });
      ADD_FAILURE() << "the panel was asked for: " << readPanelRequests(panel).toStdString();
    }
    if (!closed) closeWindow();
  });
  road.start();
  const int status = QuarnAppMain(argc, argv, &engine);
  EXPECT_TRUE(road.finished());
  EXPECT_TRUE(closed) << "the app ended before the road was walked";
  EXPECT_EQ(status, 0);

  // The engine worked from the geodata that ships, copied unchanged.
  for (const char* geo : {"GEOSITE.dat", "GEOIP.zentradb"}) {
    QFile shipped(QCoreApplication::applicationDirPath() + "/assets/data/" + geo), used(appHome + "/" + geo);
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly) && used.open(QIODevice::ReadOnly)) << geo;
    EXPECT_GT(shipped.size(), 0) << geo;
    EXPECT_TRUE(shipped.readAll() == used.readAll()) << geo;
  }

  // Through ss-server: it connected to the web server for us.
  EXPECT_NE(readFile(ssLog).indexOf(QString("connect to 127.0.0.1:%1").arg(webPort)), -1)
      << "ss-server's log:\n" << readFile(ssLog).toStdString();

  // The system proxy: set on the enabled service to the mixed port, then
  // cleared there; the disabled service never touched; all off at the end.
  const Calls set = recorder.settingCalls();
  // The bypass list is the user's setting, given whole as one argument.
  std::string bypass;
  for (const Call& c : set)
    if (c.size() == 3 && c[0] == "-setproxybypassdomains" && !c[2].empty()) bypass = c[2];
  EXPECT_NE(bypass.find("localhost"), std::string::npos) << show(set);
  const std::size_t setAt = find(set, setCalls("Wi-Fi", mixedPort, bypass));
  EXPECT_NE(setAt, std::string::npos) << show(set);
  const std::size_t clearAt = setAt == std::string::npos ? setAt : find(set, clearCalls("Wi-Fi"), setAt + 7);
  EXPECT_NE(clearAt, std::string::npos) << show(set);
  for (const Call& c : recorder.calls()) EXPECT_TRUE(c.size() < 2 || c[1] != "*Bluetooth PAN") << show({c});
  for (const auto& [setting, value] : finalStates(set)) EXPECT_EQ(value, "off") << setting;
  // Nothing of the app's is left to clear: no record of services it set, and
  // DNS servers, if it changed them, back as they were (none).
  EXPECT_FALSE(QFile::exists(appHome + "/system_proxy.json"));
  Call lastDns;
  for (const Call& c : set)
    if (!c.empty() && c[0] == "-setdnsservers") lastDns = c;
  if (!lastDns.empty()) {
    EXPECT_EQ(lastDns, (Call{"-setdnsservers", "Wi-Fi", "Empty"}));
  }

  // The engine has ended with the app.
  EXPECT_GT(engine_pid, 0);
  if (engine_pid > 0) {
    QElapsedTimer t;
    t.start();
    while (!processEnded(engine_pid) && t.elapsed() < 30000) QThread::msleep(50);
    EXPECT_TRUE(processEnded(engine_pid)) << "QuarnCore " << engine_pid << " still runs";
  }
}

}  // namespace
