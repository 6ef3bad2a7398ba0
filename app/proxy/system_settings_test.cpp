/*
 * Runs the proxy and DNS settings code against shell scripts that record their arguments and give
 * canned answers, so the system's real settings are not changed. A test sets up a Recorder, hands
 * its runner and program paths to the object under test, calls it, then compares what take()
 * returns with the exact command list expected. Take() empties the log, so each comparison covers
 * the calls since the previous one. Settings kept between runs live in JSON files in the
 * recorder's temporary directory, and a second object on the same file plays the next run. The
 * manager tests work asynchronously and must wait() before they read the log.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

#include "app/common/print.h"
#include "app/proxy/managers.h"
#include "app/proxy/system_dns.h"
#include "app/proxy/system_proxy.h"

namespace app::proxy {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// Recording scripts stand in for networksetup and route: every call is one
// line of its arguments joined by '|'; the answer is the file out/<arg1> (or
// out/<arg1>_<arg2>), the exit status the number in code/<arg1>.
class Recorder {
 public:
  // The two directories must exist first, since opening a file for writing does not create its
  // parents. The scripts are made in the body rather than in member initialisers because dir_ is
  // the last member and is not constructed before the others. Both program sets share one
  // networksetup script and therefore one log.
  Recorder() {
    QDir(dir_.path()).mkpath("out");
    QDir(dir_.path()).mkpath("code");
    programs.networksetup = script("networksetup");
    dnsPrograms.networksetup = programs.networksetup;
    dnsPrograms.route = script("route");
  }
  /// The directory of the recording scripts, to put first on the search path.
  QString dir() const { return dir_.path(); }
  std::string path(const QString& name) const { return dir_.filePath(name).toStdString(); }
  // An answer stays in force until it is written again, which replaces the whole text. Keys are
  // the script's leading arguments, so the route output goes under "-n", the first argument of "-n
  // get default".
  void answer(const std::string& key, const std::string& text) { write("out/" + key, text); }
  // The code applies to each later call with this first argument, whichever service it names.
  void exitCode(const std::string& arg, int code) { write("code/" + arg, std::to_string(code)); }
  void clearAnswer(const std::string& key) { QFile::remove(QString::fromStdString(path(QString::fromStdString("out/" + key)))); }

  /// The calls of `program` since the last `take`, without the reads.
  Calls take(const std::string& program = "networksetup", bool withReads = false) {
    // The log does not exist until the script has run, so a missing file means no calls and
    // compares equal to Calls{}. Call this after the commands have ended, or a late line lands in
    // the next take.
    QFile f(dir_.filePath(QString::fromStdString(program + ".log")));
    Calls calls;
    if (!f.open(QIODevice::ReadOnly)) return calls;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      std::vector<std::string> args;
      for (const QByteArray& a : line.split('|')) args.push_back(a.toStdString());
      // "|-setproxybypassdomains|Wi-Fi|" splits into an empty part, the option, the service and
      // another empty part. Dropping the first part leaves three arguments, and the empty last one
      // is kept, which the stop checks rely on.
      args.erase(args.begin());  // the leading separator
      const std::string& first = args.front();
      // Reads that are filtered out here are still lost for later takes, because the whole log is
      // removed below.
      if (withReads || (first.rfind("-get", 0) != 0 && first.rfind("-list", 0) != 0)) calls.push_back(args);
    }
    f.close();
    // The script appends with >>, so the next call creates the log afresh.
    f.remove();
    return calls;
  }

  common::ProcessCommandRunner runner;
  SystemPrograms programs;
  DnsPrograms dnsPrograms;

 private:
  // Returns void because ASSERT_TRUE leaves the function with a plain return; script() returns a
  // value and has to use EXPECT_TRUE instead.
  void write(const std::string& rel, const std::string& text) {
    QFile f(dir_.filePath(QString::fromStdString(rel)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), static_cast<qint64>(text.size()));
  }
  std::string script(const std::string& name) {
    const QString p = dir_.filePath(QString::fromStdString(name));
    const std::string d = dir_.path().toStdString();
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    // The call is logged before the exit status is looked up, so failing calls are recorded too.
    // The two-argument answer wins over the one-argument one: for "-getwebproxy Wi-Fi" the script
    // tries out/-getwebproxy_Wi-Fi, then out/-getwebproxy, and prints nothing if neither exists.
    f.write(("#!/bin/sh\n"
             "d='" + d + "'\n"
             "line=''; for a in \"$@\"; do line=\"$line|$a\"; done\n"
             "printf '%s\\n' \"$line\" >> \"$d/" + name + ".log\"\n"
             "if [ -f \"$d/out/$1_$2\" ]; then cat \"$d/out/$1_$2\"; elif [ -f \"$d/out/$1\" ]; then cat \"$d/out/$1\"; fi\n"
             "if [ -f \"$d/code/$1\" ]; then exit $(cat \"$d/code/$1\"); fi\n")
                .c_str());
    // Closing flushes the text to disk before the script can run, and a file still open for
    // writing may be refused for execution.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return p.toStdString();
  }
  // Deletes the scripts, logs and record files when the recorder goes, so tests declare the
  // recorder before the objects that use its paths.
  QTemporaryDir dir_;
};

// Two of the three services are enabled, so a full start makes 2 x 7 = 14 setting calls and a full
// stop 2 x 4 = 8. The heading also contains an asterisk, but not at its start.
const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Bluetooth PAN\n"
    "USB LAN\n";

// The seven setting calls expected for one service. Order counts, as the lists are compared whole,
// and the bypass domains arrive as one argument joined by commas.
Calls startCalls(const std::string& s, const std::string& port, const std::string& bypass) {
  return {{"-setwebproxystate", s, "on"},          {"-setwebproxy", s, "127.0.0.1", port},
          {"-setsecurewebproxystate", s, "on"},    {"-setsecurewebproxy", s, "127.0.0.1", port},
          {"-setsocksfirewallproxystate", s, "on"}, {"-setsocksfirewallproxy", s, "127.0.0.1", port},
          {"-setproxybypassdomains", s, bypass}};
}
// Stopping takes four calls: the three proxies are switched off without resending host and port,
// and the bypass list is emptied.
Calls stopCalls(const std::string& s) {
  return {{"-setwebproxystate", s, "off"},
          {"-setsecurewebproxystate", s, "off"},
          {"-setsocksfirewallproxystate", s, "off"},
          {"-setproxybypassdomains", s, ""}};
}
Calls join(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Collects log payloads while it lives. The receiver holds `this`, so the destructor unsets it
// before the mutex and the lines are destroyed; the mutex covers lines logged from another thread.
struct LogCapture {
  LogCapture() {
    common::commonPrint().setReceiver([this](const models::Log& log) {
      std::lock_guard lock(mu);
      lines.push_back(log.payload);
    });
  }
  ~LogCapture() { common::commonPrint().setReceiver({}); }
  std::string all() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(SystemProxyTest, StartSetsEnabledServicesAndStopClearsThemOnly) {
  Recorder rec;
  rec.answer("-listallnetworkservices", kListing);
  Proxy proxy(rec.runner, rec.programs, rec.path("proxy.json"), rec.path(""));

  EXPECT_EQ(proxy.startProxy(7890, {"localhost", "*.local"}), true);
  EXPECT_EQ(rec.take(), join(startCalls("Wi-Fi", "7890", "localhost,*.local"), startCalls("USB LAN", "7890", "localhost,*.local")));
  // An ASSERT, because the next line dereferences the record and must not run without one.
  ASSERT_TRUE(proxy.setRecord());
  EXPECT_EQ(proxy.setRecord()->services, (std::vector<std::string>{"Wi-Fi", "USB LAN"}));

  // An empty bypass list is one empty argument; the automatic proxy is never touched.
  EXPECT_EQ(proxy.stopProxy(7890), true);
  EXPECT_EQ(rec.take(), join(stopCalls("Wi-Fi"), stopCalls("USB LAN")));
  EXPECT_FALSE(proxy.setRecord());

  EXPECT_EQ(proxy.startProxy(7891, {}), true);
  // Index 6 is the seventh call, the last one for the first service.
  EXPECT_EQ(rec.take()[6], (std::vector<std::string>{"-setproxybypassdomains", "Wi-Fi", ""}));
}

// Without a record of ours, only services whose web proxy is ours are
// cleared: the proxy that other software set on USB LAN stays.
TEST(SystemProxyTest, StopLeavesOtherSoftwaresProxies) {
  Recorder rec;
  rec.answer("-listallnetworkservices", kListing);
  rec.answer("-getwebproxy_Wi-Fi", "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  // The port equals ours and only the server differs, so a check of the port alone would wrongly
  // clear this service.
  rec.answer("-getwebproxy_USB LAN", "Enabled: Yes\nServer: 10.1.2.3\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  Proxy proxy(rec.runner, rec.programs, rec.path("proxy.json"), rec.path(""));
  EXPECT_EQ(proxy.stopProxy(7890), true);
  EXPECT_EQ(rec.take(), stopCalls("Wi-Fi"));
  EXPECT_EQ(proxy.stopProxy(7999), true);  // another port: nothing is ours
  EXPECT_EQ(rec.take(), Calls{});
}

// A run that crashed leaves its record; the next run clears those services
// even after the mixed port changed.
TEST(SystemProxyTest, RecordOfACrashedRunIsClearedAtTheNextStop) {
  Recorder rec;
  rec.answer("-listallnetworkservices", kListing);
  {
    // The crash is played by letting the object go without a stop; what passes to the next one is
    // the record in proxy.json.
    Proxy crashed(rec.runner, rec.programs, rec.path("proxy.json"), rec.path(""));
    EXPECT_EQ(crashed.startProxy(7890, {}), true);
  }
  rec.take();
  Proxy next(rec.runner, rec.programs, rec.path("proxy.json"), rec.path(""));
  // Port 8000 matches nothing that was set, and no -getwebproxy answer exists, so the services to
  // clear can come only from the record.
  EXPECT_EQ(next.stopProxy(8000), true);
  EXPECT_EQ(rec.take(), join(stopCalls("Wi-Fi"), stopCalls("USB LAN")));
  EXPECT_FALSE(next.setRecord());
}

TEST(SystemProxyTest, FailuresAreReportedAndLoggedWithTheirArguments) {
  Recorder rec;
  LogCapture logs;
  rec.answer("-listallnetworkservices", kListing);
  rec.exitCode("-setwebproxy", 4);
  Proxy proxy(rec.runner, rec.programs, rec.path("proxy.json"), rec.path(""));
  EXPECT_EQ(proxy.startProxy(7890, {}), false);
  // Two services with seven calls each: a failing -setwebproxy does not cut the sequence short for
  // its own service or for the next.
  EXPECT_EQ(rec.take().size(), 14u);  // the other settings still went through
  const std::string log = logs.all();
  EXPECT_NE(log.find("(exit 4): " + rec.programs.networksetup + " \"-setwebproxy\" \"Wi-Fi\" \"127.0.0.1\" \"7890\""),
            std::string::npos)
      << log;

  // A failed stop keeps the record for the next try.
  rec.exitCode("-setwebproxystate", 1);
  EXPECT_EQ(proxy.stopProxy(7890), false);
  EXPECT_TRUE(proxy.setRecord());

  SystemPrograms missing = rec.programs;
  missing.networksetup = rec.path("missing");
  // A separate record file keeps this object from picking up the record that the failed stop above
  // left in proxy.json.
  Proxy absent(rec.runner, missing, rec.path("proxy2.json"), rec.path(""));
  EXPECT_EQ(absent.startProxy(7890, {}), false);
  EXPECT_EQ(absent.stopProxy(7890), false);
  EXPECT_NE(logs.all().find("could not run: " + missing.networksetup), std::string::npos);
}

// The proxy part has an absolute path, while the DNS part has bare names that are looked up on
// PATH.
TEST(SystemProxyTest, DefaultProgramsAreTheProxysPathAndTheDnsPartsNames) {
  EXPECT_EQ(SystemPrograms{}.networksetup, "/usr/sbin/networksetup");
  EXPECT_EQ(DnsPrograms{}.route, "route");
  EXPECT_EQ(DnsPrograms{}.networksetup, "networksetup");
}

const char* kRoute =
    "   route to: default\n"
    "destination: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
// USB LAN comes first and its device en01 begins with en0, so a prefix match on the interface from
// kRoute would pick the wrong service.
const char* kOrder =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) USB LAN\n"
    "(Hardware Port: USB LAN, Device: en01)\n"
    "\n"
    "(2) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(3) Thunderbolt Bridge\n"
    "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n";

TEST(SystemDnsTest, DefaultServiceFromRouteAndServiceOrder) {
  Recorder rec;
  SystemDns dns(rec.runner, rec.dnsPrograms, rec.path("dns.json"), rec.path(""));
  EXPECT_EQ(dns.defaultServiceName(), std::nullopt);  // no route output
  rec.answer("-n", kRoute);
  rec.answer("-listnetworkserviceorder", kOrder);
  EXPECT_EQ(dns.defaultServiceName(), "Wi-Fi");  // not USB LAN on en01
  rec.answer("-n", "  interface: bridge0\n");
  EXPECT_EQ(dns.defaultServiceName(), "Thunderbolt Bridge");
  // The route names an interface that no listed service has, which gives no service rather than a
  // fallback to the first.
  rec.answer("-n", "  interface: en9\n");
  EXPECT_EQ(dns.defaultServiceName(), std::nullopt);
  EXPECT_EQ(rec.take("route", true)[0], (std::vector<std::string>{"-n", "get", "default"}));
}

TEST(SystemDnsTest, AddAndRestore) {
  struct Case {
    const char* name;
    const char* servers;  // -getdnsservers output
    Calls add;
    Calls restore;
  };
  const std::vector<Case> cases = {
      {"none", "There aren't any DNS Servers set on Wi-Fi.\n", {{"-setdnsservers", "Wi-Fi", "1.1.1.1"}},
       {{"-setdnsservers", "Wi-Fi", "Empty"}}},
      {"two", "192.168.1.1\n10.0.0.53\n", {{"-setdnsservers", "Wi-Fi", "192.168.1.1", "10.0.0.53", "1.1.1.1"}},
       {{"-setdnsservers", "Wi-Fi", "192.168.1.1", "10.0.0.53"}}},
      {"already there", "1.1.1.1\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case means a new directory, so no dns.json carries over from the
    // case before.
    Recorder rec;
    rec.answer("-n", kRoute);
    rec.answer("-listnetworkserviceorder", kOrder);
    rec.answer("-getdnsservers", c.servers);
    SystemDns dns(rec.runner, rec.dnsPrograms, rec.path("dns.json"), rec.path(""));
    EXPECT_TRUE(dns.updateDns(true));  // nothing saved yet: nothing sent
    EXPECT_EQ(rec.take(), Calls{});
    EXPECT_TRUE(dns.updateDns(false));
    EXPECT_EQ(rec.take(), c.add);
    EXPECT_TRUE(dns.updateDns(true));
    EXPECT_EQ(rec.take(), c.restore);
    EXPECT_FALSE(dns.saved());
  }
}

// With the default programs the DNS part runs "route" and "networksetup" as
// found on the search path: recording ones first on PATH take every call.
TEST(SystemDnsTest, DefaultProgramsAreFoundOnTheSearchPath) {
  Recorder rec;
  rec.answer("-n", kRoute);
  rec.answer("-listnetworkserviceorder", kOrder);
  rec.answer("-getdnsservers", "192.168.1.1\n");
  const QByteArray path = qgetenv("PATH");
  // The old path stays behind the recorder's directory because the scripts themselves need cat.
  qputenv("PATH", rec.dir().toLocal8Bit() + ":" + path);
  SystemDns dns(rec.runner, DnsPrograms{}, rec.path("dns.json"), rec.path(""));
  const bool added = dns.updateDns(false);
  const Calls addCalls = rec.take();
  const bool restored = dns.updateDns(true);
  // PATH is put back before the first check, and the results are held in variables until then, so
  // a failing check cannot leave the changed path to later tests.
  qputenv("PATH", path);
  EXPECT_TRUE(added);
  EXPECT_TRUE(restored);
  EXPECT_EQ(addCalls, (Calls{{"-setdnsservers", "Wi-Fi", "192.168.1.1", "1.1.1.1"}}));
  EXPECT_EQ(rec.take(), (Calls{{"-setdnsservers", "Wi-Fi", "192.168.1.1"}}));
  const Calls routes = rec.take("route", true);
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes[0], (std::vector<std::string>{"-n", "get", "default"}));
}

TEST(SystemDnsTest, NoDefaultRouteChangesNothing) {
  Recorder rec;
  // The output has no interface line. Having no default route counts as success with nothing to
  // do, both for adding and for restoring.
  rec.answer("-n", "route: writing to routing socket: not in table\n");
  SystemDns dns(rec.runner, rec.dnsPrograms, rec.path("dns.json"), rec.path(""));
  EXPECT_TRUE(dns.updateDns(false));
  EXPECT_TRUE(dns.updateDns(true));
  EXPECT_EQ(rec.take(), Calls{});
}

// The saved list outlives a crash and goes back to the service it came from,
// even when another service carries the default route by then.
TEST(SystemDnsTest, SavedListSurvivesACrashAndReturnsToItsService) {
  Recorder rec;
  rec.answer("-n", kRoute);
  rec.answer("-listnetworkserviceorder", kOrder);
  rec.answer("-getdnsservers", "192.168.1.1\n");
  {
    SystemDns crashed(rec.runner, rec.dnsPrograms, rec.path("dns.json"), rec.path(""));
    EXPECT_TRUE(crashed.updateDns(false));
  }
  rec.take();
  rec.answer("-n", "  interface: bridge0\n");
  rec.answer("-getdnsservers", "1.1.1.1\n");
  SystemDns next(rec.runner, rec.dnsPrograms, rec.path("dns.json"), rec.path(""));
  ASSERT_TRUE(next.saved());
  EXPECT_EQ(next.saved()->service, "Wi-Fi");
  DnsManager manager(next);  // restores at start
  ASSERT_TRUE(manager.wait(10000));
  EXPECT_EQ(rec.take(), (Calls{{"-setdnsservers", "Wi-Fi", "192.168.1.1"}}));
  EXPECT_FALSE(next.saved());
}

TEST(SystemDnsTest, FailedSetIsReportedAndTheListKept) {
  Recorder rec;
  rec.answer("-n", kRoute);
  rec.answer("-listnetworkserviceorder", kOrder);
  rec.answer("-getdnsservers", "192.168.1.1\n");
  SystemDns dns(rec.runner, rec.dnsPrograms, rec.path("dns.json"), rec.path(""));
  EXPECT_TRUE(dns.updateDns(false));
  // Set after the add has succeeded, so only the restore fails and the list it needed remains
  // saved.
  rec.exitCode("-setdnsservers", 1);
  EXPECT_FALSE(dns.updateDns(true));
  EXPECT_TRUE(dns.saved());
}

TEST(DnsManagerTest, AddsInTunWithTheSettingOnAndRestoresOnEveryOtherChange) {
  Recorder rec;
  rec.answer("-n", kRoute);
  rec.answer("-listnetworkserviceorder", kOrder);
  rec.answer("-getdnsservers", "192.168.1.1\n");
  SystemDns dns(rec.runner, rec.dnsPrograms, rec.path("dns.json"), rec.path(""));
  DnsManager manager(dns);
  ASSERT_TRUE(manager.wait(10000));
  EXPECT_EQ(rec.take(), Calls{});  // nothing left from an earlier run

  const std::vector<std::pair<models::VM2<bool, bool>, Calls>> steps = {
      {{true, true}, {{"-setdnsservers", "Wi-Fi", "192.168.1.1", "1.1.1.1"}}},
      {{true, true}, {}},                                           // no change: nothing runs
      {{true, false}, {{"-setdnsservers", "Wi-Fi", "192.168.1.1"}}},  // setting off while running
      {{false, false}, {}},                                         // nothing saved any more
  };
  for (const auto& [state, calls] : steps) {
    if (state.a && state.b) rec.answer("-getdnsservers", "192.168.1.1\n");
    manager.update(state);
    // The commands run in the background, so taking the log without this wait could miss them or
    // catch only some.
    ASSERT_TRUE(manager.wait(10000));
    EXPECT_EQ(rec.take(), calls) << state.a << state.b;
  }
  QFuture<bool> restored = manager.restoreNow();
  ASSERT_TRUE(manager.wait(10000));
  // Nothing is saved by now, and restoring nothing reports true. Checking isFinished() first keeps
  // result() from blocking.
  EXPECT_TRUE(restored.isFinished() && restored.result());
}

// One enabled service is listed, so a start is seven calls and a stop four. The manager compares
// each state with the one before: an equal state runs nothing, and the proxy is set only while
// isStart and systemProxy both hold.
TEST(ProxyManagerTest, FollowsTheProxyStateByValue) {
  Recorder rec;
  rec.answer("-listallnetworkservices", "heading *\nWi-Fi\n");
  Proxy proxy(rec.runner, rec.programs, rec.path("proxy.json"), rec.path(""));
  ProxyManager manager(proxy);
  const models::ProxyState off{false, true, {"localhost"}, 7890};
  manager.update(off);  // first delivery: stop (nothing of ours is set)
  ASSERT_TRUE(manager.wait(10000));
  EXPECT_EQ(rec.take(), Calls{});
  manager.update(off);  // equal: nothing runs, not even a listing
  ASSERT_TRUE(manager.wait(10000));
  // Reads are included here because a needless stop would show up as a listing alone, which the
  // default take() hides.
  EXPECT_EQ(rec.take("networksetup", true), Calls{});

  models::ProxyState on = off;
  on.isStart = true;
  manager.update(on);
  ASSERT_TRUE(manager.wait(10000));
  EXPECT_EQ(rec.take(), startCalls("Wi-Fi", "7890", "localhost"));

  models::ProxyState noSystem = on;
  noSystem.systemProxy = false;  // running with the setting off: stop
  manager.update(noSystem);
  ASSERT_TRUE(manager.wait(10000));
  EXPECT_EQ(rec.take(), stopCalls("Wi-Fi"));

  // Quick changes end in the state of the latest one.
  for (std::int64_t port = 8000; port < 8010; ++port) {
    models::ProxyState s = on;
    s.port = port;
    manager.update(s);
  }
  manager.update(off);
  ASSERT_TRUE(manager.wait(10000));
  // Superseded changes may never run; when a start did, the stop comes after it.
  const Calls calls = rec.take();
  // If no start ran, the final stop finds nothing of ours and sends nothing. If one did, the log
  // would hold 7 + 4 = 11 calls and end with the four of the stop.
  if (!calls.empty()) {
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(Calls(calls.end() - 4, calls.end()), stopCalls("Wi-Fi"));
  }
  EXPECT_LT(calls.size(), 10u * 7u);  // not every superseded start ran
  EXPECT_FALSE(proxy.setRecord());
}

}  // namespace
}  // namespace app::proxy
