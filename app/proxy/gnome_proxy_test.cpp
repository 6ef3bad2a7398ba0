/*
 * Checks the GNOME proxy against a shell script that stands in for gsettings and stores its keys
 * as files in a temporary directory. The first test calls the proxy directly and compares the
 * exact commands of a start and of several stops. The second puts a ProxyManager in front of a
 * desktop without the schema, so results arrive through the manager's worker and the event loop,
 * and the test has to wait for both.
 */
#include "app/proxy/gnome_proxy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

#include "app/common/print.h"
#include "app/proxy/managers.h"

namespace app::proxy {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// A recording gsettings that keeps what is set: "set S K V" writes the file
// S.K, "get S K" prints it, "list-keys S" succeeds only with the schema
// installed. Every call is logged, arguments joined by '|'.
class FakeGsettings {
 public:
  // Writes the script with the directory path built in, so that it finds its files wherever it is
  // run. Each call appends one line to the log: the loop builds "|set|S|K|V" and ${line#|} strips
  // the leading bar. A key never written reads as '', an empty GVariant string.
  explicit FakeGsettings(bool withSchema) {
    const std::string d = dir_.path().toStdString();
    if (withSchema) QFile(dir_.filePath("schema")).open(QIODevice::WriteOnly);
    QFile f(dir_.filePath("gsettings"));
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(("#!/bin/sh\n"
             "d='" + d + "'\n"
             "line=''; for a in \"$@\"; do line=\"$line|$a\"; done\n"
             "printf '%s\\n' \"${line#|}\" >> \"$d/log\"\n"
             "case \"$1\" in\n"
             "  list-keys) [ -f \"$d/schema\" ] || { echo 'No such schema' >&2; exit 1; }; echo mode ;;\n"
             "  set) printf '%s\\n' \"$4\" > \"$d/$2.$3\" ;;\n"
             "  get) cat \"$d/$2.$3\" 2>/dev/null || echo \"''\" ;;\n"
             "esac\n")
                .c_str());
    // Closing flushes the script and ends the write access; Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  std::string program() const { return dir_.filePath("gsettings").toStdString(); }
  std::string value(const std::string& schema, const std::string& key) const {
    QFile f(dir_.filePath(QString::fromStdString(schema + "." + key)));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toStdString() : "";
  }
  void put(const std::string& schema, const std::string& key, const std::string& v) {
    QFile f(dir_.filePath(QString::fromStdString(schema + "." + key)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(v.c_str());
  }
  /// The "set" calls since the last take.
  Calls takeSets() {
    QFile f(dir_.filePath("log"));
    Calls calls;
    if (!f.open(QIODevice::ReadOnly)) return calls;
    for (const QByteArray& line : f.readAll().split('\n')) {
      // The script also logs list-keys and get; only the calls that change something count here.
      if (!line.startsWith("set|")) continue;
      std::vector<std::string> args;
      for (const QByteArray& a : line.split('|')) args.push_back(a.toStdString());
      calls.push_back(std::move(args));
    }
    f.close();
    // Removing the log starts the next take afresh; the script creates it again on its next call.
    f.remove();
    return calls;
  }
  common::ProcessCommandRunner runner;

 private:
  QTemporaryDir dir_;
};

const std::string kProxy = "org.gnome.system.proxy";

TEST(GnomeProxyTest, StartPointsEveryKindAtTheMixedPortAndStopClearsOnlyOurs) {
  FakeGsettings gs(true);
  GnomeProxy proxy(gs.runner, gs.program());
  ASSERT_TRUE(proxy.supported());
  EXPECT_EQ(proxy.startProxy(7890, {"localhost", "*.local", "it's"}), std::optional(true));
  // The order matters: hosts and ports come first and the mode last. The quote in "it's" arrives
  // escaped.
  const Calls want = {
      {"set", kProxy + ".http", "host", "'127.0.0.1'"},  {"set", kProxy + ".http", "port", "7890"},
      {"set", kProxy + ".https", "host", "'127.0.0.1'"}, {"set", kProxy + ".https", "port", "7890"},
      {"set", kProxy + ".socks", "host", "'127.0.0.1'"}, {"set", kProxy + ".socks", "port", "7890"},
      {"set", kProxy, "ignore-hosts", R"(['localhost', '*.local', 'it\'s'])"},
      {"set", kProxy, "mode", "'manual'"},
  };
  EXPECT_EQ(gs.takeSets(), want);

  EXPECT_EQ(proxy.stopProxy(1234), std::optional(true));  // another port: not ours
  EXPECT_EQ(gs.takeSets(), Calls{});
  EXPECT_EQ(proxy.stopProxy(7890), std::optional(true));
  EXPECT_EQ(gs.takeSets(), (Calls{{"set", kProxy, "mode", "'none'"}}));
  // The mode is 'none' by now, so the stop returns before it reads host or port.
  EXPECT_EQ(proxy.stopProxy(7890), std::optional(true));  // already off
  EXPECT_EQ(gs.takeSets(), Calls{});

  // A proxy the user set elsewhere stays.
  gs.put(kProxy, "mode", "'manual'");
  // The port key still holds 7890 from the start above, so the host alone makes the difference
  // here.
  gs.put(kProxy + ".http", "host", "'10.0.0.1'");
  EXPECT_EQ(proxy.stopProxy(7890), std::optional(true));
  EXPECT_EQ(gs.takeSets(), Calls{});
  EXPECT_EQ(gvariantText(R"(a\b)"), R"('a\\b')");
}

TEST(GnomeProxyTest, WithoutTheSettingTheSwitchTurnsOffWithOneNotice) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  // QCoreApplication keeps references to argc and argv, so both are declared first and outlive it.
  // A process may have only one instance, hence the check for an existing one.
  std::unique_ptr<QCoreApplication> app;
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
  std::mutex mu;  // the notice comes from the manager's worker
  std::vector<std::string> logged;
  common::commonPrint().setReceiver([&](const models::Log& log) {
    std::lock_guard lock(mu);
    logged.push_back(log.payload);
  });

  FakeGsettings gs(false);
  GnomeProxy proxy(gs.runner, gs.program());
  int turnedOff = 0;
  // The callback runs on this thread, so the plain int needs no lock.
  ProxyManager manager(proxy, nullptr, nullptr, [&turnedOff] { ++turnedOff; });
  models::ProxyState on{true, true, {"localhost"}, 7890};
  manager.update(on);
  ASSERT_TRUE(manager.wait(10000));
  // wait() covers only the worker's job; the callback is queued to this thread and runs when
  // qWaitFor processes events.
  EXPECT_TRUE(QTest::qWaitFor([&] { return turnedOff == 1; }, 5000));
  // The new port makes the state differ from the last one; an equal state would be ignored by
  // update().
  on.port = 7891;  // wanted again: turned off again, no second notice
  manager.update(on);
  ASSERT_TRUE(manager.wait(10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return turnedOff == 2; }, 5000));
  on.isStart = false;
  manager.update(on);
  ASSERT_TRUE(manager.wait(10000));
  // The receiver refers to locals of this test, so it is taken out before they go away.
  common::commonPrint().setReceiver({});
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find(kNoSystemProxyNotice) != std::string::npos; }),
            1)
      << logged.size();
  EXPECT_EQ(gs.takeSets(), Calls{});
  EXPECT_EQ(proxy.startProxy(7890, {}), std::optional(false));
}

}  // namespace
}  // namespace app::proxy
