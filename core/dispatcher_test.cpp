// The dispatcher in this process, so that a test can put a slow service in a slot.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "common/coro/worker.h"
#include "constant/path.h"
#include "core/engine_process_test.h"
#include "core/dispatcher.h"
#include "core/server.h"
#include "component/updater/slots.h"
#include "testing/standin/standin.h"
#include "testing/wait_until.h"
#include "hub/executor/executor.h"
#include "rules/parser.h"
#include "tunnel/tunnel.h"

namespace core::testing {
namespace {

using nlohmann::json;

// Serves one dispatcher on io threads of this process; the test is the app.
class InProcessDispatcher {
 public:
  InProcessDispatcher() : dir_(TempDir("dispatcher")) {
    const std::string path = dir_ + "/app.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener, 1);
    if (!link_.Dial(path)) std::abort();
    fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    // A reply that never comes fails the test (as "<closed>") instead of hanging it.
    timeval bound{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    Dispatcher& dispatcher = Dispatcher::Start(io_, link_);
    asio::co_spawn(link_.Strand(), link_.ReadLoop([&dispatcher](Action a) { dispatcher.Dispatch(std::move(a)); }), asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~InProcessDispatcher() {
    close(fd_);
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void Send(const std::string& id, const std::string& method, const json& data) {
    const std::string line = json{{"id", id}, {"method", method}, {"data", data}}.dump() + "\n";
    ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }
  /// The id of the next reply (pushed records skipped).
  std::string NextReplyId() { return NextReply().value("id", "<closed>"); }
  /// The next reply (pushed records skipped); null once the link closed.
  json NextReply() {
    for (;;) {
      while (in_.find('\n') == std::string::npos) {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return nullptr;
        in_.append(buf, static_cast<std::size_t>(n));
      }
      const auto nl = in_.find('\n');
      auto j = json::parse(in_.substr(0, nl), nullptr, false);
      in_.erase(0, nl + 1);
      if (j.is_object() && j.value("method", "") != "message") return j;
    }
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  asio::io_context io_;
  AppLink link_{io_};
  int fd_ = -1;
  std::string in_;
  std::vector<std::thread> threads_;
};

// The process has one dispatcher, so every test shares one.
InProcessDispatcher& TheDispatcher() {
  static InProcessDispatcher dispatcher;
  return dispatcher;
}

TEST(DispatcherServices, TablesOfAnApplyLiveInTheTunnel) {
  TheDispatcher();
  InstallServices(*Dispatcher::Current());  // another test may have emptied a slot
  namespace config = zentra::config;
  using VT = zentra::constant::provider::VehicleType;
  auto direct = config::NewStandInProxy(
      config::NewStandInAdapter(zentra::constant::AdapterType::Direct, "DIRECT", config::ValueMap{}));
  auto compatible = config::NewStandInProvider("c", VT::Compatible, {direct});
  ASSERT_TRUE(compatible);
  auto rule_provider = config::NewStandInRuleProvider("r", VT::File, zentra::constant::provider::RuleBehavior::Domain);
  ASSERT_TRUE(rule_provider);
  auto match = zentra::rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr);
  ASSERT_TRUE(match);
  auto subs = std::make_shared<zentra::config::SubRuleTable>();
  (*subs)["inner"] = {*match};

  zentra::config::Config cfg;
  cfg.Providers = {{"c", compatible}};
  cfg.Rules = {*match};
  cfg.SubRules = subs;
  cfg.RuleProviders = {{"r", rule_provider}};
  zentra::hub::executor::ApplyConfig(cfg, true);

  EXPECT_EQ(zentra::tunnel::Providers()->count("c"), 1u);
  EXPECT_EQ(zentra::tunnel::RuleProviders()->count("r"), 1u);
  EXPECT_EQ(zentra::tunnel::ProxiesWithProviders().count("DIRECT"), 1u);
  EXPECT_EQ(zentra::tunnel::GetRulesTable()->size(), 1u);
  EXPECT_EQ(zentra::tunnel::GetSubRules()->count("inner"), 1u);
  zentra::tunnel::UpdateProxies({}, {});
  zentra::tunnel::UpdateRules({}, {}, {});
}

TEST(DispatcherLock, ProxyListWaitsForASetupWhileTrafficAndMemoryDoNot) {
  auto& dispatcher = TheDispatcher();
  zentra::constant::GetPath().SetHomeDir(dispatcher.dir());
  // A step of the apply (the geodata updater's) blocks until the test lets it
  // go, or for at most a minute.
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  namespace updater = zentra::component::updater::slots;
  updater::SetGeoAutoUpdate.Fill([&, release_future](bool, std::int64_t) {
    entered.set_value();
    (void)release_future.wait_for(std::chrono::seconds(60));
  });
  // The step refers to this test's values: it goes however the test ends.
  struct Unfill {
    ~Unfill() { zentra::component::updater::slots::SetGeoAutoUpdate.Fill(nullptr); }
  } unfill;
  // A configuration to apply: without one, a set-up after an earlier one
  // keeps the configuration in force and applies nothing.
  std::ofstream(dispatcher.dir() + "/config.json") << "{}";

  dispatcher.Send("setup", "setupConfig", R"({"test-url":"","selected-map":{}})");
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the set-up never reached the updater step";
  dispatcher.Send("proxies", "getProxies", nullptr);
  dispatcher.Send("traffic", "getTraffic", false);
  dispatcher.Send("memory", "getMemory", nullptr);
  std::set<std::string> seen;
  while (seen.size() < 2) {
    const auto id = dispatcher.NextReplyId();
    ASSERT_TRUE(id == "traffic" || id == "memory") << id << " replied during the set-up";
    seen.insert(id);
  }
  release.set_value();
  // Only now, with the set-up done, does the proxy list answer.
  std::vector<std::string> rest{dispatcher.NextReplyId(), dispatcher.NextReplyId()};
  EXPECT_EQ(std::set<std::string>(rest.begin(), rest.end()), (std::set<std::string>{"setup", "proxies"}));
}

TEST(DispatcherLock, LockedActionsNeedNoSharedWorker) {
  auto& dispatcher = TheDispatcher();
  zentra::constant::GetPath().SetHomeDir(dispatcher.dir());
  // Every shared worker is held (as slow reads of unlocked actions might
  // hold them) until the test lets them go, or for at most a minute.
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(zentra::common::coro::WorkerPool(), [&held, release_future] {
      ++held;
      (void)release_future.wait_for(std::chrono::seconds(60));
    });
  }
  ASSERT_TRUE(zentra::testing::WaitUntil([&] { return held.load() == 2; })) << held.load() << " workers held";
  dispatcher.Send("setup", "setupConfig", R"({"test-url":"","selected-map":{}})");
  dispatcher.Send("update", "updateConfig", R"({"mode":"global"})");
  dispatcher.Send("country", "getCountryCode", "192.0.2.1");
  std::vector<std::string> ids{dispatcher.NextReplyId(), dispatcher.NextReplyId(), dispatcher.NextReplyId()};
  release.set_value();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"setup", "update", "country"}));
}

TEST(DispatcherErrors, AHandlerThatThrowsIsAnsweredWithAnError) {
  auto& dispatcher = TheDispatcher();
  Dispatcher::Current()->Register("testThrowsDirect", Dispatcher::Direct([](Dispatcher&, Call&) -> nlohmann::ordered_json {
    throw std::bad_alloc();
  }));
  Dispatcher::Current()->Register("testThrowsOnWorker", [](Dispatcher&, Call) -> zentra::Task<void> {
    auto work = [] {
      std::vector<char> v;
      v.reserve(std::numeric_limits<std::size_t>::max() / 2);
      return v.size();
    };
    co_await zentra::common::coro::RunBlocking(work);
  });
  for (const char* method : {"testThrowsDirect", "testThrowsOnWorker"}) {
    dispatcher.Send(method, method, nullptr);
    auto reply = dispatcher.NextReply();
    EXPECT_EQ(reply.value("id", ""), method);
    EXPECT_EQ(reply.value("code", -1), 0) << reply.dump();
    EXPECT_EQ(reply.value("data", ""), std::string(method) + ": out of memory") << reply.dump();
    EXPECT_NE(reply.value("data", "").find("out of memory"), std::string::npos) << reply.dump();
  }
}

}  // namespace
}  // namespace core::testing
