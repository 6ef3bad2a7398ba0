/*
 * Runs the executor against the real tunnel, dialer, log and cache file, with the slots of other
 * services left unfilled so that their calls land in a journal the tests can read. Small fake
 * providers give fixed load results, and an environment set up ahead of the tests provides a home
 * directory with stored group choices. Nearly everything touched is process-wide, so the fixture
 * and the single tests put settings back for those that follow. Work that an apply leaves running
 * on other threads is awaited through the captured log or by polling.
 */
#include "hub/executor/executor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/provider/compatible.h"
#include "adapter/proxy.h"
#include "common/slot/slot.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/http/http.h"
#include "component/profile/cachefile/cachefile.h"
#include "testing/main/package.h"
#include "component/resource/vehicle.h"
#include "component/updater/slots.h"
#include "constant/path.h"
#include "constant/provider/interface.h"
#include "common/net/socket/loopback.h"
#include "hub/events/slots.h"
#include "listener/portforward/portforward.h"
#include "component/geodata/slots.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "tunnel/tunnel.h"

namespace zentra::hub::executor {
namespace {

namespace cachefile = component::profile::cachefile;

// A home directory of its own, whose cache file holds the choices an earlier
// run stored: made before the package's tests run, or by the test that needs
// it when run alone.
class EarlierRun : public ::testing::Environment {
 public:
  // May be called repeatedly: the directory is made on the first call, while the two choices are
  // written again on each one.
  static void Prepare() {
    if (home_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "executor-XXXXXX").string();
      // mkdtemp replaces the X characters inside the buffer, hence the local writable string; the
      // resulting path is copied into home_.
      home_ = ::mkdtemp(tmpl.data());
      // Must come before the cache is asked for below, so that its file belongs to this directory.
      constant::GetPath().SetHomeDir(home_);
    }
    auto& cache = cachefile::Cache();
    // The stored-choices test relies on these: "g" will be a selectable group there and "p" a
    // plain proxy.
    cache.SetSelected("g", "n1");
    cache.SetSelected("p", "n2");
  }
  // Before any test of the package opens the cache file elsewhere.
  void SetUp() override {
    // When no test of this source file is selected, the home directory is left as it is.
    if (zentra::testing::main::Selected(__FILE__)) Prepare();
  }
  void TearDown() override {
    // Empty when Prepare did not run; there is then nothing to remove.
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

 private:
  // Static, so that a test can call Prepare without having the environment object, which belongs
  // to GoogleTest.
  static inline std::string home_;
};
// The variable exists for its initializer, which registers the environment before the tests start.
// GoogleTest takes ownership and deletes the object.
const auto* const kEarlierRun = ::testing::AddGlobalTestEnvironment(new EarlierRun);

namespace provider = constant::provider;

// A provider whose initial load gives a fixed outcome.
class FixedProvider final : public constant::provider::ProxyProvider {
 public:
  FixedProvider(std::string name, Result<void> outcome) : name_(std::move(name)), outcome_(std::move(outcome)) {}
  std::string Name() const override { return name_; }
  // Anything but Compatible makes the executor log "Start initial provider".
  provider::VehicleType VehicleType() const override { return provider::VehicleType::HTTP; }
  std::vector<config::ProxyPtr> Proxies() const override { return {}; }
  // Returns a copy of the outcome, so the load can be repeated with the same result.
  Task<Result<void>> Initial() override { co_return outcome_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  std::size_t Count() const override { return 0; }
  Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  void RegisterHealthCheckTask(std::string, constant::ExpectedStatus, std::string, std::uint32_t) override {}
  void Touch() override {}
  std::uint32_t Version() const override { return 0; }

 private:
  std::string name_;
  Result<void> outcome_;
};

// The counterpart whose load succeeds, and so the one that should raise the loaded event. Its
// other methods return neutral values to satisfy the interface.
class FixedRuleProvider final : public constant::provider::RuleProvider {
 public:
  explicit FixedRuleProvider(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  constant::provider::RuleBehavior Behavior() const override { return constant::provider::RuleBehavior::Domain; }
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  provider::VehicleType VehicleType() const override { return provider::VehicleType::File; }
  std::size_t Count() const override { return 0; }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return false; }
  std::shared_ptr<const constant::provider::RuleStrategy> Strategy() const override { return nullptr; }

 private:
  std::string name_;
};

using Config = config::Config;
using zentra::testing::LogCapture;

using common::slot::CallJournal;

class ExecutorTest : public ::testing::Test {
 protected:
  // Drops calls journaled by earlier tests, which would otherwise appear in the comparison of the
  // call order.
  void SetUp() override { CallJournal().Take(); }
  void TearDown() override {
    // The hooks filled by tests capture their local variables by reference, so they have to be
    // removed before the next test causes a call.
    component::geodata::slots::Set.Fill(nullptr);
    hub::events::slots::ProviderLoaded.Fill(nullptr);
    // Empty tables let go of the proxies, providers and rules that the test had installed.
    tunnel::UpdateProxies({}, {});
    tunnel::UpdateRules({}, {}, {});
    // An applied configuration sends the engine's own requests into the
    // tunnel; the tests after these dial directly again, as at start-up.
    listener::portforward::SetInnerTunnel(nullptr);
    listener::portforward::SetInnerAccepts(nullptr);
    tunnel::OnSuspend();
    // Last, after the steps above, so that the next test begins with an empty journal even if one
    // of them has called a slot.
    CallJournal().Take();
  }
};

// The subsystems that exist are applied directly; the services still to come
// are called through their slots, in the apply's fixed order.
TEST_F(ExecutorTest, AppliesInTheFixedOrder) {
  Config cfg;
  cfg.General.LogLevel = config::LogLevel::Warning;
  cfg.General.Mode = config::TunnelMode::Global;
  cfg.General.Interface = "lo";
  // Needed for "quic.SetEnv" to show up below: with both QUIC switches off that slot is not
  // called.
  cfg.Experimental.QUICDisableGSO = true;
  cfg.Proxies["DIRECT"] = adapter::WrapProxyAdapter(adapter::outbound::NewDirect());
  ApplyConfig(cfg, true);
  EXPECT_EQ(log::Level(), log::LogLevel::Warning);
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
  EXPECT_EQ(tunnel::Mode(), config::TunnelMode::Global);
  EXPECT_EQ(tunnel::Proxies()->count("DIRECT"), 1u);
  EXPECT_EQ(component::dialer::OutboundInterfaceName.Load(), "lo");
  // Names of unfilled slots in the order the apply reached them. Subsystems called directly leave
  // no entry, so their effect is checked through their own readers above.
  const std::vector<std::string> want{"quic.SetEnv",
                                      "tunnel.UpdateSniffer",
                                      "geodata.Set",
                                      "updater.SetGeoAutoUpdate",
                                      "updater.AutoDownloadUI"};
  EXPECT_EQ(CallJournal().Take(), want);
  // A default configuration on top of the first one shows that an apply resets what is not
  // mentioned: the mode returns to Rule and the interface name to empty.
  ApplyConfig(Config{}, true);
  EXPECT_EQ(tunnel::Mode(), config::TunnelMode::Rule);
  EXPECT_EQ(component::dialer::OutboundInterfaceName.Load(), "");
  // The level is process-wide, and tests further down look for lines logged at Info.
  log::SetLevel(log::LogLevel::Info);
}

// Before the first configuration the engine's own connections are refused
// (their callers dial directly); from then on a suspended tunnel takes them
// and closes them at once.
TEST_F(ExecutorTest, InnerConnectionsAfterTheFirstConfigurationGoToTheTunnel) {
  namespace portforward = listener::portforward;
  // Rebuilds the state before the first configuration by hand: the entry knows the tunnel, but a
  // predicate turns connections away while it is suspended.
  listener::portforward::SetInnerTunnel(&tunnel::Instance());
  portforward::SetInnerAccepts([] { return tunnel::Status() != tunnel::TunnelStatus::Suspend; });
  tunnel::OnSuspend();  // as at start-up
  std::string before, after;
  // RunTask has finished the coroutine by the time it returns, so the captured strings can be read
  // right after it.
  common::net::socket::RunTask([&](asio::any_io_executor) -> Task<void> {
    auto refused = co_await portforward::HandleTcp("127.0.0.1:9", "");
    before = refused ? "a connection" : refused.error().Text();
  });
  EXPECT_EQ(before, "tunnel uninitialized");
  // The apply clears the predicate, so suspending the tunnel again no longer leads to a refusal.
  ApplyConfig(Config{}, true);
  tunnel::OnSuspend();
  common::net::socket::RunTask([&](asio::any_io_executor) -> Task<void> {
    auto taken = co_await portforward::HandleTcp("127.0.0.1:9", "");
    if (!taken) {
      // Keeps the error text, so that a refusal shows up in the failed comparison instead of a
      // crash on the missing connection.
      after = taken.error().Text();
      co_return;
    }
    std::array<std::byte, 16> buf{};
    // The connection was accepted but the suspended tunnel has closed it, so the read is expected
    // to fail.
    auto n = co_await (*taken)->Read(buf);
    after = n ? "bytes" : "closed";
  });
  EXPECT_EQ(after, "closed");
  tunnel::OnRunning();
}

TEST_F(ExecutorTest, AppliesHoldTheExecutorLock) {
  std::atomic<bool> held_during_apply{false};
  // UpdateGeneral calls this slot, which places the hook in the middle of an apply.
  component::geodata::slots::Set.Fill([&](const config::GeoXUrl&, bool, const std::string&, const std::string&) {
    const bool free = Lock().try_lock();
    if (free) Lock().unlock();
    held_during_apply = !free;
  });
  ApplyConfig(Config{}, true);
  EXPECT_TRUE(held_during_apply);
  // An assertion that ends the test on failure, since the unlock after it is valid only if the
  // lock was obtained.
  ASSERT_TRUE(Lock().try_lock());  // released at the end
  Lock().unlock();
}

TEST_F(ExecutorTest, BadCertificateIsLoggedAndTheRestAdded) {
  LogCapture logs;
  Config cfg;
  // Two bad entries: the message for the second shows that the loop went on after the first had
  // failed.
  cfg.TLS.CustomTrustCert = {"bad one", "bad two"};
  ApplyConfig(cfg, true);
  const auto all = logs.All();
  // The expected text has a backslash followed by the letter n, because the captured log holds the
  // message's line break in escaped form.
  EXPECT_NE(all.find("bad one\\nadd error: "), std::string::npos) << all;
  EXPECT_NE(all.find("bad two\\nadd error: "), std::string::npos) << all;
  // Leaves the certificate store in its reset state for later tests.
  component::ca::ResetCertificate();
}

// Two proxy providers fail and one rule provider succeeds, which covers both outcomes and shows
// that a failure does not keep the others from loading.
TEST_F(ExecutorTest, ProviderLoadsAreNotWaitedForAndReportTheirOutcome) {
  LogCapture logs;
  std::mutex mu;
  std::vector<std::string> loaded;
  hub::events::slots::ProviderLoaded.Fill([&](const std::string& name) {
    // The hook runs on a worker thread while the test thread reads the list, so both sides take
    // this mutex.
    std::lock_guard lock(mu);
    loaded.push_back(name);
  });
  Config cfg;
  cfg.Providers["a"] = std::make_shared<FixedProvider>("a", Fail(Errorf("404")));
  cfg.Providers["b"] = std::make_shared<FixedProvider>("b", Fail(Errorf("timeout")));
  cfg.RuleProviders["r"] = std::make_shared<FixedRuleProvider>("r");
  ApplyConfig(cfg, true);
  // Both failures are logged from tasks that may still be running when the apply returns; the
  // count of two waits for the slower one.
  ASSERT_TRUE(logs.WaitFor("initial proxy provider", 2)) << logs.All();
  ASSERT_TRUE(logs.WaitFor("Start initial provider r", 1)) << logs.All();
  const auto all = logs.All();
  EXPECT_NE(all.find("initial proxy provider a error: 404"), std::string::npos) << all;
  EXPECT_NE(all.find("initial proxy provider b error: timeout"), std::string::npos) << all;
  // The rule provider's hook follows its log line.
  ASSERT_TRUE(zentra::testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !loaded.empty();
      },
      std::chrono::seconds(60)))
      << "the rule provider's hook never ran";
  std::lock_guard lock(mu);
  // By now the failed loads of "a" and "b" have been logged, and neither name is here: the event
  // is raised on success alone.
  EXPECT_EQ(loaded, std::vector<std::string>{"r"});
}

// The choices stored by the earlier run come back into selectable groups,
// and only while the store-selected switch is on.
TEST_F(ExecutorTest, StoredChoicesReachOnlySelectableGroups) {
  // Writes the stored choices again, so the test also works when it is run alone.
  EarlierRun::Prepare();
  // Keeps the default name, DIRECT, which is what the selector reports before a choice is forced
  // on it.
  auto n0 = adapter::WrapProxyAdapter(adapter::outbound::NewDirect());
  adapter::outbound::DirectOption named;
  named.Name = "n1";
  auto n1 = adapter::WrapProxyAdapter(adapter::outbound::NewDirectWithOption(named));
  std::vector<constant::ProxyPtr> list{n0, n1};
  // The selector takes its members from a provider, so the fixed list is wrapped in a compatible
  // one.
  auto members = adapter::provider::NewCompatibleProvider(
      "g", list, adapter::provider::HealthCheck::New(list, "", 5000, 0, true, {}));
  ASSERT_TRUE(members);
  config::GroupCommonOption o;
  o.Name = "g";
  auto g = adapter::outboundgroup::NewSelector(o, {*members});
  ASSERT_TRUE(g);
  auto group = adapter::WrapProxyAdapter(*g);
  // Refers to the same object that the table holds in wrapped form, so a choice set through the
  // table can be seen here.
  auto& selector = **g;
  // "p" stored "n2", but it is a plain proxy: nothing to choose there.
  config::ProxyTable proxies{{"g", group}, {"p", n0}};
  // Off first: the group has to stay at its first member although a choice for it is stored.
  // Switching it on then moves the group to "n1".
  UpdateProfile(config::Profile{.StoreSelected = false}, proxies);
  EXPECT_EQ(selector.Now(), "DIRECT");
  EXPECT_FALSE(cachefile::StoreSelected());
  UpdateProfile(config::Profile{.StoreSelected = true}, proxies);
  EXPECT_EQ(selector.Now(), "n1");
  EXPECT_TRUE(cachefile::Cache().Opened());
}

TEST(ExecutorSections, NTPAddress) {
  struct Case {
    config::NTP ntp;
    std::string want;
  };
  // A host name, an IPv6 address that needs brackets, and a disabled service, whose address is
  // empty although server and port are given.
  for (const auto& c : {Case{{true, "time.example", 123, 30, "", false}, "time.example:123"},
                        Case{{true, "2001:db8::1", 123, 30, "", false}, "[2001:db8::1]:123"},
                        Case{{false, "time.example", 123, 30, "", false}, ""}}) {
    EXPECT_EQ(NTPAddress(c.ntp), c.want) << c.ntp.Server;
  }
}

TEST(ExecutorSections, GeneralReadOutNamesGeodataAsApplied) {
  struct Case {
    std::string loader, matcher, want_loader, want_matcher;
  };
  // The first case has both names rewritten, the second has neither changed, and the third shows
  // an unknown matcher falling to "succinct".
  for (const auto& c : {Case{"memc", "hybrid", "memconservative", "mph"}, Case{"standard", "mph", "standard", "mph"},
                        Case{"memconservative", "other", "memconservative", "succinct"}}) {
    config::General g;
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    // Set to prove that the port read back is the listener's: 7890 goes in and 0 comes out.
    g.Inbound.MixedPort = 7890;
    UpdateGeneral(g, false);
    auto live = GetGeneral();
    EXPECT_EQ(live.GeodataLoader, c.want_loader);
    EXPECT_EQ(live.GeositeMatcher, c.want_matcher);
    EXPECT_EQ(live.Inbound.MixedPort, 0);  // no listener is open
  }
  // Takes the process-wide settings back to their defaults.
  UpdateGeneral(config::General{}, false);
}

TEST(ExecutorSections, GeneralReadOutGivesTheModeInForce) {
  config::General g;
  g.Mode = tunnel::TunnelMode::Rule;
  UpdateGeneral(g, false);
  // Goes past the executor, whose record still says Rule; the read-out must therefore come from
  // the tunnel to give Global.
  tunnel::SetMode(tunnel::TunnelMode::Global);  // as a later update action does
  EXPECT_EQ(GetGeneral().Mode, tunnel::TunnelMode::Global);
  tunnel::SetMode(tunnel::TunnelMode::Rule);
}

TEST(ExecutorSections, GeneralSetsTheDownloadUserAgentAndEntityTags) {
  config::General g;
  g.GlobalUA = "quarn/2.0";
  g.ETagSupport = true;
  UpdateGeneral(g, false);
  EXPECT_EQ(component::http::UA(), "quarn/2.0");
  EXPECT_TRUE(component::resource::ETag());
  // The default settings have to clear both values, which also cleans up for later tests.
  UpdateGeneral(config::General{}, false);
  EXPECT_EQ(component::http::UA(), "");
  EXPECT_FALSE(component::resource::ETag());
}

// Settings go from en0 to utun9 and back. The first update matters, since the snapshot is taken
// from what is in force when the temporary one starts.
TEST(ExecutorSections, TemporaryUpdateRestoresTheOldSettings) {
  config::General before;
  before.Interface = "en0";
  UpdateGeneral(before, false);
  config::General during;
  during.Interface = "utun9";
  auto restore = TemporaryUpdateGeneral(during);
  EXPECT_EQ(GetGeneral().Interface, "utun9");
  // The returned step applies its own copy of the old settings, so it does not depend on "before"
  // still being there.
  restore();
  EXPECT_EQ(GetGeneral().Interface, "en0");
  // The tests after this one dial without an outbound interface.
  UpdateGeneral(config::General{}, false);
}

}  // namespace
}  // namespace zentra::hub::executor
