#include "ntp/service/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

extern char** environ;

namespace zentra::ntp::service {
namespace {

using namespace std::chrono_literals;
namespace proxydialer = component::proxydialer;

// A UDP socket on a free loopback port.
int BindUdp(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// chronyd serving its own clock on a loopback port, never touching the
// system clock, with its files in a scratch directory.
class Chronyd {
 public:
  Chronyd() {
    const int probe = BindUdp(port_);
    ::close(probe);
    const auto conf = dir_.Write("chrony.conf", "port " + std::to_string(port_) +
                                                    "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                                                    "cmdport 0\npidfile " + dir_.path + "/chronyd.pid\ndriftfile " +
                                                    dir_.path + "/drift\n");
    const std::string program = testing::FindProgram("chronyd");
    if (program.empty()) return;
    const char* user = ::getenv("USER");
    std::vector<std::string> args = {program, "-x", "-d", "-f", conf, "-u", user && *user ? user : "root"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Chronyd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }
  std::uint16_t Port() const { return port_; }

 private:
  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A time server of the test's own whose clock runs `skew` ahead.
class SkewedServer {
 public:
  explicit SkewedServer(std::chrono::nanoseconds skew) : skew_(skew) {
    fd_ = BindUdp(port_);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  ~SkewedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  static void Put(std::uint8_t* p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const std::uint64_t secs = ns / 1000000000 + 2208988800ULL;
    const std::uint64_t frac = (static_cast<std::uint64_t>(ns % 1000000000) << 32) / 1000000000;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(frac >> (24 - 8 * i));
  }
  void Run() {
    while (!stop_) {
      std::uint8_t req[48];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 48) continue;
      std::uint8_t resp[48] = {};
      resp[0] = (4 << 3) | 4;
      resp[1] = 2;
      std::memcpy(resp + 24, req + 40, 8);
      const auto now = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(skew_);
      Put(resp + 32, now);
      Put(resp + 40, now);
      ::sendto(fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::chrono::nanoseconds skew_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Result<Reply> RunQuery(std::uint16_t port) {
  asio::io_context io;
  auto dialer = proxydialer::NewByNameSingDialer(
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer({})), "");
  std::optional<Result<Reply>> out;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        out = co_await Query(context::Context::Background(), *dialer,
                             common::buf::SocksAddr::Parse("127.0.0.1", port));
      },
      asio::detached);
  io.run_for(8s);
  if (!out) return Fail(Error("query did not finish"));
  return *out;
}

std::string Address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Query, AgainstChronyd) {
  Chronyd chronyd;
  ASSERT_TRUE(chronyd.Started()) << "chronyd is missing: install chrony (scripts/install-deps.sh)";
  // chronyd takes a moment before it answers.
  Result<Reply> reply = Fail(Error("none"));
  for (int i = 0; i < 50; ++i) {
    reply = RunQuery(chronyd.Port());
    if (reply) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(reply) << reply.error().Text();
  // It serves the same clock as ours.
  EXPECT_LT(std::chrono::abs(reply->offset), 100ms);
  EXPECT_LT(std::chrono::abs(reply->time - std::chrono::system_clock::now()), 1s);
}

TEST(Query, MeasuresASkewedServer) {
  SkewedServer server(2s);
  auto reply = RunQuery(server.Port());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_NEAR(std::chrono::duration<double>(reply->offset).count(), 2.0, 0.1);
}

TEST(Query, ClosedPortFails) {
  std::uint16_t port = 0;
  ::close(BindUdp(port));
  EXPECT_FALSE(RunQuery(port));
}

TEST(Service, LearnsTheOffsetFromChronyd) {
  Chronyd chronyd;
  ASSERT_TRUE(chronyd.Started()) << "chronyd is missing: install chrony (scripts/install-deps.sh)";
  // Wait until chronyd answers before the service asks it.
  for (int i = 0; i < 50 && !RunQuery(chronyd.Port()); ++i) std::this_thread::sleep_for(100ms);
  testing::LogCapture logs;
  ReCreateNTPService(Address(chronyd.Port()), 30, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service start, sync system time is false", 1, 5s));
  EXPECT_TRUE(logs.WaitFor("System clock is", 1, 10s)) << logs.All();
  EXPECT_FALSE(logs.Has("Sync time failed"));
  ReCreateNTPService("", 0, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service stop", 1, 5s));
  EXPECT_EQ(Offset().count(), 0);
}

TEST(Service, ASkewedServerMovesNow) {
  SkewedServer server(2s);
  testing::LogCapture logs;
  ReCreateNTPService(Address(server.Port()), 30, "", false);
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by", 1, 5s)) << logs.All();
  EXPECT_TRUE(logs.Has("by 1.9") || logs.Has("by 2.0") || logs.Has("by 2s")) << logs.All();
  const auto ahead = Now() - std::chrono::system_clock::now();
  EXPECT_NEAR(std::chrono::duration<double>(ahead).count(), 2.0, 0.1);
  ReCreateNTPService("", 0, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service stop", 1, 5s));
  EXPECT_LT(std::chrono::abs(Now() - std::chrono::system_clock::now()), 100ms);
}

TEST(Service, FailedClockWriteIsLoggedAndTheOffsetKept) {
  SkewedServer server(-3s);
  std::atomic<int> writes{0};
  SetSystemTimeSetter([&](TimePoint) -> Result<void> {
    ++writes;
    return Fail(Error("operation not permitted"));
  });
  testing::LogCapture logs;
  ReCreateNTPService(Address(server.Port()), 30, "", true);
  EXPECT_TRUE(logs.WaitFor("NTP service start, sync system time is true", 1, 5s));
  EXPECT_TRUE(logs.WaitFor("Write time to system: operation not permitted", 1, 5s)) << logs.All();
  EXPECT_TRUE(logs.Has("System clock is ahead of NTP time by"));
  EXPECT_NEAR(std::chrono::duration<double>(Offset()).count(), -3.0, 0.1);
  ReCreateNTPService("", 0, "", false);
  SetSystemTimeSetter(nullptr);
  EXPECT_EQ(writes.load(), 1);
}

TEST(Service, NoServiceWithoutAddressOrInterval) {
  testing::LogCapture logs;
  ReCreateNTPService("127.0.0.1:123", 0, "", false);
  ReCreateNTPService("", 30, "", false);
  EXPECT_FALSE(logs.Has("NTP service start"));
  EXPECT_EQ(Offset().count(), 0);
}

TEST(Service, UnreachableServerIsLoggedButACancelledQueryIsNot) {
  std::uint16_t port = 0;
  ::close(BindUdp(port));
  testing::LogCapture logs;
  ReCreateNTPService(Address(port), 30, "", false);
  EXPECT_TRUE(logs.WaitFor("Sync time failed:", 1, 10s)) << logs.All();
  ReCreateNTPService("", 0, "", false);

  // A server that never answers: the query is still waiting when the service
  // stops.
  std::uint16_t silent_port = 0;
  const int silent = BindUdp(silent_port);
  testing::LogCapture quiet;
  ReCreateNTPService(Address(silent_port), 30, "", false);
  std::this_thread::sleep_for(200ms);
  ReCreateNTPService("", 0, "", false);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(quiet.Has("Sync time failed")) << quiet.All();
  ::close(silent);
}

TEST(Service, ProxyThatDoesNotExist) {
  SkewedServer server(1s);
  testing::LogCapture logs;
  ReCreateNTPService(Address(server.Port()), 30, "nowhere", false);
  EXPECT_TRUE(logs.WaitFor("Sync time failed: proxyName[nowhere] not found", 1, 5s)) << logs.All();
  ReCreateNTPService("", 0, "", false);
}

}  // namespace
}  // namespace zentra::ntp::service
