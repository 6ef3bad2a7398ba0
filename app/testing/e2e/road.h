#pragma once

// What the tests of the whole app share: the recording stand-ins for the
// system's proxy commands, the engine child, the window's items, a road of
// steps walked on the app's own event loop, and curl through the mixed port.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest/QTest>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/node_wiring.h"
#include "app/tray/tray.h"
#include "app/testing/fake_panel.h"
#include "app/testing/isolation.h"
#include "testing/peer.h"

extern char** environ;

namespace app::e2e {

using app::testing::TrayHost;
using app::testing::VirtualDisplay;
using app::testing::isolateNetwork;

using Call = std::vector<std::string>;
using Calls = std::vector<Call>;

/// The recording stand-ins for networksetup and route: every call is one line
/// of its arguments, each behind a '|'. networksetup lists the services Wi-Fi
/// and a disabled one, and answers -getwebproxy with the last web proxy set.
class SystemRecorder {
 public:
  explicit SystemRecorder(const QString& dir) : dir_(dir) {
    networksetup = script("networksetup",
                          "case \"$1\" in\n"
                          "  -listallnetworkservices) printf 'An asterisk (*) denotes that a network service is "
                          "disabled.\\nWi-Fi\\n*Bluetooth PAN\\n' ;;\n"
                          "  -setwebproxy) printf 'Enabled: Yes\\nServer: %s\\nPort: %s\\n' \"$3\" \"$4\" "
                          "> \"$d/webproxy\" ;;\n"
                          "  -getwebproxy) if [ -f \"$d/webproxy\" ]; then cat \"$d/webproxy\"; "
                          "else printf 'Enabled: No\\nServer:\\nPort: 0\\n'; fi ;;\n"
                          "  -listnetworkserviceorder) printf 'An asterisk (*) denotes that a network service is "
                          "disabled.\\n(1) Wi-Fi\\n(Hardware Port: Wi-Fi, Device: en0)\\n' ;;\n"
                          "  -getdnsservers) printf \"There aren't any DNS Servers set on %s.\\n\" \"$2\" ;;\n"
                          "esac\n");
    route = script("route", "");
  }

  /// From now on every call of `program` hangs and never returns.
  void hang(const std::string& program) const {
    QFile f(dir_ + "/hang-" + QString::fromStdString(program));
    f.open(QIODevice::WriteOnly);
  }
  /// The process ids of the calls of `program` that hung.
  std::vector<long> hung(const std::string& program) const {
    QFile f(dir_ + "/hung-" + QString::fromStdString(program));
    std::vector<long> pids;
    if (!f.open(QIODevice::ReadOnly)) return pids;
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.isEmpty()) pids.push_back(line.toLong());
    return pids;
  }

  /// The calls of `program` so far.
  Calls calls(const std::string& program = "networksetup") const {
    QFile f(dir_ + "/" + QString::fromStdString(program) + ".log");
    Calls out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      Call args;
      for (const QByteArray& a : line.split('|')) args.push_back(a.toStdString());
      args.erase(args.begin());  // before the first separator
      out.push_back(std::move(args));
    }
    return out;
  }
  /// The calls that change a setting (no listings, no reads).
  Calls settingCalls() const {
    Calls out;
    for (Call& c : calls())
      if (!c.empty() && c[0].rfind("-set", 0) == 0) out.push_back(std::move(c));
    return out;
  }

  std::string networksetup;
  std::string route;

 private:
  std::string script(const std::string& name, const std::string& body) const {
    const QString path = dir_ + "/" + QString::fromStdString(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\n"
             "d='" + dir_.toStdString() + "'\n"
             "line=''; for a in \"$@\"; do line=\"$line|$a\"; done\n"
             "printf '%s\\n' \"$line\" >> \"$d/" + name + ".log\"\n"
             // Once hung, a call never returns (it writes its process id first).
             "if [ -f \"$d/hang-" + name + "\" ]; then echo $$ >> \"$d/hung-" + name + "\"; exec sleep 3600; fi\n" +
             body)
                .c_str());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path.toStdString();
  }
  QString dir_;
};

inline Calls setCalls(const std::string& s, const std::string& port, const std::string& bypass) {
  return {{"-setwebproxystate", s, "on"},          {"-setwebproxy", s, "127.0.0.1", port},
          {"-setsecurewebproxystate", s, "on"},    {"-setsecurewebproxy", s, "127.0.0.1", port},
          {"-setsocksfirewallproxystate", s, "on"}, {"-setsocksfirewallproxy", s, "127.0.0.1", port},
          {"-setproxybypassdomains", s, bypass}};
}
inline Calls clearCalls(const std::string& s) {
  return {{"-setwebproxystate", s, "off"},
          {"-setsecurewebproxystate", s, "off"},
          {"-setsocksfirewallproxystate", s, "off"},
          {"-setproxybypassdomains", s, ""}};
}

/// Where `part` starts in `whole` at or after `from`, or npos.
inline std::size_t find(const Calls& whole, const Calls& part, std::size_t from = 0) {
  for (std::size_t i = from; i + part.size() <= whole.size(); ++i)
    if (std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(i))) return i;
  return std::string::npos;
}

inline std::string show(const Calls& calls) {
  std::string s;
  for (const Call& c : calls) {
    for (const std::string& a : c) s += "\"" + a + "\" ";
    s += "\n";
  }
  return s;
}

/// The state each `-set…state` call left per service and setting.
inline std::map<std::string, std::string> finalStates(const Calls& calls) {
  std::map<std::string, std::string> states;
  for (const Call& c : calls)
    if (c.size() == 3 && c[0].size() > 5 && c[0].substr(c[0].size() - 5) == "state") states[c[1] + " " + c[0]] = c[2];
  return states;
}

/// The engine started by this process: a child named QuarnCore.
inline long enginePid() {
  const std::string self = std::to_string(::getpid());
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
    bool number = false;
    entry.toLong(&number);
    if (!number) continue;
    QFile stat("/proc/" + entry + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    // pid (comm) state ppid ...
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || text.indexOf("(QuarnCore)") < 0) continue;
    const QList<QByteArray> rest = text.mid(close + 2).split(' ');
    if (rest.size() > 1 && rest[1].toStdString() == self) return entry.toLong();
  }
  return -1;
}

/// True once `pid` has ended (reaped, or a zombie nobody waits for).
inline bool processEnded(long pid) {
  QFile stat("/proc/" + QString::number(pid) + "/stat");
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close >= 0 && text.mid(close + 2, 1) == "Z";
}

template <class T = QQuickItem>
T* findItem(QObject* root, const std::function<bool(QQuickItem*)>& match) {
  if (auto* item = qobject_cast<QQuickItem*>(root); item && match(item)) return qobject_cast<T*>(item);
  if (auto* item = qobject_cast<QQuickItem*>(root)) {
    for (QQuickItem* child : item->childItems())
      if (T* found = findItem<T>(child, match)) return found;
  }
  return nullptr;
}

inline bool shown(QQuickItem* item) { return item && item->isVisible() && item->width() > 0 && item->height() > 0; }

inline QQuickItem* byName(QQuickWindow* w, const QString& name) {
  return w ? findItem(w->contentItem(), [&](QQuickItem* i) { return i->objectName() == name && shown(i); }) : nullptr;
}

/// Shown and no longer moving (a sheet's entrance over): the same place at four looks in a row.
inline bool resting(QQuickItem* item) {
  static std::map<QQuickItem*, std::pair<QPointF, int>> last;
  if (!item) return false;
  const QPointF at = item->mapToScene(QPointF(0, 0));
  auto& [place, looks] = last[item];
  looks = place == at ? looks + 1 : 0;
  place = at;
  return looks >= 3;
}

/// The text input of the account field `name`.
inline QQuickItem* inputOf(QQuickWindow* w, const QString& name) {
  QQuickItem* field = byName(w, name);
  return field ? qvariant_cast<QQuickItem*>(field->property("input")) : nullptr;
}

/// The dashboard's start button, found by its QML type.
inline QQuickItem* startButton(QQuickWindow* w) {
  return w ? findItem(w->contentItem(),
                      [](QQuickItem* i) {
                        return QByteArray(i->metaObject()->className()).startsWith("StartButton_QML") && shown(i);
                      })
           : nullptr;
}

inline QString startLabel(QQuickWindow* w) {
  QQuickItem* b = startButton(w);
  QObject* model = b ? qvariant_cast<QObject*>(b->property("model")) : nullptr;
  return model ? model->property("label").toString() : QString();
}

inline void clickOn(QQuickWindow* w, QQuickItem* item) {
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

/// A click where the item shows in the window; one below the fold is pressed as a tap would.
inline void press(QQuickWindow* w, QQuickItem* item) {
  const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  if (QRectF(0, 0, w->width(), w->height()).contains(at.center())) clickOn(w, item);
  else if (!QMetaObject::invokeMethod(item, "activate")) QMetaObject::invokeMethod(item, "clicked");
}

inline void typeInto(QQuickWindow* w, const std::string& text) {
  for (char c : text) QTest::keyClick(w, c);
}

inline void screenshot(QQuickWindow* w, const QString& name) {
  const QString dir = qEnvironmentVariable("QUARN_SCREENSHOT_DIR");
  if (dir.isEmpty() || w == nullptr) return;
  QDir().mkpath(dir);
  EXPECT_TRUE(w->grabWindow().save(dir + "/" + name + ".png")) << "screenshot " << name.toStdString();
}

/// One step of the road: once `ready` holds, `act` runs; `limit` bounds the
/// wait (generous, for a loaded machine). A step that runs out fails the
/// test with its name and ends the road.
struct Step {
  std::string waitingFor;
  std::function<bool()> ready;
  std::function<void()> act;
  std::chrono::seconds limit = std::chrono::seconds(120);
  /// After `act`, the road stops looking for this long (a measurement of the app left alone).
  std::chrono::milliseconds rest{0};
};

/// Walks the steps on the app's own event loop, polling each condition.
class Road {
 public:
  Road(std::vector<Step> steps, std::function<void()> giveUp) : steps_(std::move(steps)), giveUp_(std::move(giveUp)) {
    timer_.setInterval(50);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  void start() {
    clock_.start();
    timer_.start();
  }
  bool finished() const { return next_ >= steps_.size(); }

 private:
  void tick() {
    // A condition may wait on a local event loop, in which the timer fires again.
    if (busy_) return;
    busy_ = true;
    step();
    busy_ = false;
  }
  void step() {
    if (finished()) return timer_.stop();
    Step& step = steps_[next_];
    if (step.ready()) {
      ++next_;
      clock_.restart();
      const std::chrono::milliseconds rest = step.rest;
      if (step.act) step.act();
      if (rest.count() > 0 && !finished()) {
        timer_.stop();
        QTimer::singleShot(rest, &timer_, [this] {
          clock_.restart();
          timer_.start();
        });
      }
      return;
    }
    if (clock_.elapsed() > std::chrono::milliseconds(step.limit).count()) {
      ADD_FAILURE() << "gave up waiting for " << step.waitingFor;
      next_ = steps_.size();
      timer_.stop();
      giveUp_();
    }
  }

  std::vector<Step> steps_;
  std::function<void()> giveUp_;
  std::size_t next_ = 0;
  bool busy_ = false;
  QTimer timer_;
  QElapsedTimer clock_;
};

/// curl through the mixed port, run without blocking the app's event loop.
struct Fetch {
  void start(const QStringList& args) {
    process = std::make_unique<QProcess>();
    // curl ends with this program, also when a time-out's kill ends it.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(QString::fromStdString(zentra::testing::FindProgram("curl")),
                   QStringList{"-s", "-S", "-m", "30"} + args);
  }
  bool done() const { return process && process->state() == QProcess::NotRunning; }
  std::string body() const { return process ? process->readAllStandardOutput().toStdString() : std::string(); }
  std::string describe() const {
    if (!process) return "not run";
    return "exit " + std::to_string(process->exitCode()) + ": " + process->readAllStandardError().toStdString();
  }
  std::unique_ptr<QProcess> process;
};

/// The window the app shows, once it is on screen.
inline QQuickWindow* appWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isExposed()) return q;
  return nullptr;
}

/// Whether the display's tray host took the tray selection within 60 s; the
/// application object must exist.
inline bool waitForTray() {
  const bool found = QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 60000);
  if (!found) ADD_FAILURE() << "the tray host took no tray selection";
  return found;
}

/// The app's tray icon once it shows docked in the host, else none.
inline QSystemTrayIcon* appTrayIcon() {
  const app::tray::SystemTray* tray = app::nodeTrayIcon();
  QSystemTrayIcon* icon = tray ? tray->icon() : nullptr;
  return icon && icon->isVisible() && !icon->geometry().isEmpty() ? icon : nullptr;
}

/// What the fake panel answers to a GET of one of its control paths.
inline QJsonDocument panelGet(const testing::FakePanel& panel, const QString& path) {
  QNetworkAccessManager net;
  QNetworkReply* reply = net.get(QNetworkRequest(panel.url(path)));
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  wait.exec();
  const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
  reply->deleteLater();
  return doc;
}

/// Every request the fake panel has seen, in order.
inline QJsonArray panelRequests(const testing::FakePanel& panel) { return panelGet(panel, "/_requests").array(); }

/// How many replies the fake panel holds until a release.
inline int panelHeld(const testing::FakePanel& panel) {
  return panelGet(panel, "/_held").object().value("held").toInt();
}

/// Whether the fake panel has been asked for `path`.
inline bool panelAsked(const testing::FakePanel& panel, const QString& path) {
  for (const QJsonValue& r : panelRequests(panel))
    if (r.toObject().value("path").toString() == path) return true;
  return false;
}

/// The paths the fake panel has been asked for, in order, one a line.
inline QString readPanelRequests(const testing::FakePanel& panel) {
  QString paths;
  for (const QJsonValue& r : panelRequests(panel)) paths += r.toObject().value("path").toString() + "\n";
  return paths;
}

/// Posts `body` to a control path of the fake panel ("/_script", "/_reset").
inline void panelControl(const testing::FakePanel& panel, const QString& path, const QByteArray& body) {
  QNetworkAccessManager net;
  QNetworkRequest request(panel.url(path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  QNetworkReply* reply = net.post(request, body);
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  wait.exec();
  EXPECT_EQ(reply->error(), QNetworkReply::NoError) << path.toStdString();
  reply->deleteLater();
}

/// A fresh home for the app, the engine's runtime directory and the
/// recorder's directory, and the environment that points every outside
/// service the app knows of at the fake panel, on `display`, with no session
/// bus reachable. Returns the home.
inline QString prepareHome(const QTemporaryDir& scratch, const testing::FakePanel& panel,
                           const SystemRecorder& recorder, const VirtualDisplay& display) {
  const QString home = scratch.filePath("home");
  const QString runtime = scratch.filePath("runtime");
  QDir().mkpath(home);
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QByteArray base = panel.url("").toString().toUtf8();
  qputenv("HOME", home.toUtf8());
  qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XAUTHORITY",
                        "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    qunsetenv(v);
  if (const std::string why = display.error(); !why.empty()) ADD_FAILURE() << why;
  qputenv("DISPLAY", QByteArray::fromStdString(display.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime + "/no-bus").toUtf8());
  qputenv("QUARN_CONFIG_SOURCES", base + "/config.json");
  qputenv("QUARN_DOH_RESOLVERS", base + "/dns-query");
  qputenv("QUARN_UPDATE_URL", base + "/update.json");
  qputenv("QUARN_NETWORKSETUP", QByteArray::fromStdString(recorder.networksetup));
  qputenv("QUARN_ROUTE", QByteArray::fromStdString(recorder.route));
  return home;
}

/// The app's data directory under the home the environment names.
inline QString appDataDir() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

/// Runs xdotool with `args` on the display of the environment; its exit status, -1 when it
/// did not end within 10 s (a road must keep its loop turning to give up on a step).
inline int xdotool(const QStringList& args) {
  QProcess run;
  run.start(QStringLiteral("xdotool"), args);
  if (!run.waitForFinished(10000)) {
    run.kill();
    run.waitForFinished();
    ADD_FAILURE() << "xdotool " << args.join(' ').toStdString() << " did not end within 10 s";
    return -1;
  }
  return run.exitCode();
}

/// Shows the tray host's window in the screen's bottom right corner, where
/// no window of the app lies, as a desktop's panel would (with no window
/// manager the dock's window is neither shown nor placed).
inline void placeTrayHost() {
  EXPECT_EQ(xdotool({"search", "--name", "^Docker$", "windowmove", "1200", "980", "windowmap"}), 0);
}

/// A real click with `button` (1 left, 3 right) on the icon docked in the tray host.
inline void trayClick(int button) {
  EXPECT_EQ(xdotool({"search", "--name", "^Docker$", "mousemove", "--window", "%1", "13", "13", "click",
                     QString::number(button)}),
            0);
}

/// A real pointer click (through the X server) on the centre of `item`. The move and the click
/// go in one call, in order; a move "--sync" waits for ever when the pointer is already there.
inline void pointerClick(QQuickItem* item) {
  const QPoint at = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  EXPECT_EQ(xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}), 0)
      << "xdotool's click at " << at.x() << "," << at.y() << " on " << item->objectName().toStdString();
}

/// Whether some shown item's text holds `part` (overlays and popups included).
inline bool textShown(QQuickWindow* w, const QString& part) {
  if (w == nullptr) return false;
  QQuickItem* root = w->contentItem()->parentItem() ? w->contentItem()->parentItem() : w->contentItem();
  return findItem(root, [&](QQuickItem* i) {
           if (!shown(i)) return false;
           const QVariant t = i->property("text");
           return t.isValid() && t.toString().contains(part);
         }) != nullptr;
}

/// A close request as the window manager sends it for a title bar's close
/// button: a WM_DELETE_WINDOW client message from a connection of its own to
/// the X server, which delivers it to `w`. Whether it was sent.
inline bool sendDeleteWindow(QWindow* w) {
  if (w == nullptr) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(w->winId());
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Waits for the server's answer to the request before the connection
  // closes: a request merely flushed before the disconnect was at times
  // dropped with the connection, and the window never got the message.
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_send_event_checked(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
  const bool sent = error == nullptr;
  std::free(error);
  xcb_disconnect(c);
  return sent;
}

/// A second launch of the host beside this program, in this environment (the
/// same home, display and runtime directory), run without blocking the app's
/// event loop: it finds the first copy running, asks it to show its window and ends.
struct SecondLaunch {
  void start() {
    process = std::make_unique<QProcess>();
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QCoreApplication::applicationDirPath() + "/QuarnHost", QStringList{});
  }
  bool done() const { return process && process->state() == QProcess::NotRunning; }
  /// Its exit status; -1 when it did not end normally.
  int status() const {
    return process && process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
  }
  std::unique_ptr<QProcess> process;
};

/// Counts the events of one kind that reach windows and items, to wait on a
/// close request or a key having been handled.
class EventCount final : public QObject {
 public:
  explicit EventCount(QEvent::Type type, std::function<bool(QEvent*)> match = {})
      : type_(type), match_(std::move(match)) {}
  /// Starts counting; the application must exist.
  void attach() { qApp->installEventFilter(this); }
  int count() const { return count_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == type_ && watched->isWindowType() && (!match_ || match_(event))) ++count_;
    return false;
  }

 private:
  QEvent::Type type_;
  std::function<bool(QEvent*)> match_;
  int count_ = 0;
};

inline QString readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace app::e2e
