/*
 * Exercises the time service against real UDP servers on loopback: chronyd with the local clock,
 * and an in-process server whose clock is shifted by a chosen amount. The Query tests run one
 * exchange on a private io_context through RunQuery. The Service tests go through
 * ReCreateNTPService and observe results only through log lines, Offset and Now. That service is
 * shared by the whole process, so each test that starts one ends by passing an empty address,
 * which stops it and brings the offset back to 0 for the next test.
 */
#include "ntp/service/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "component/dialer/dialer.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/wait_until.h"

namespace zentra::ntp::service {
namespace {

using namespace std::chrono_literals;
namespace proxydialer = component::proxydialer;

// The port the socket got is written to `port`; callers pass it on to the client side.
int BindUdp(std::uint16_t& port) { return testing::BindLoopback(SOCK_DGRAM, port); }

// Declared ahead of its definition because Chronyd uses a full query as its readiness probe.
Result<Reply> RunQuery(std::uint16_t port);

// chronyd serving its own clock on a loopback port, never touching the
// system clock, with its files in a scratch directory; ready once it answers.
class Chronyd {
 public:
  // The configuration names the port, so port_ must be chosen before the file is written. When
  // chronyd is not installed the constructor returns early, peer_ stays null and Started() reports
  // false, which the tests turn into a failed assertion.
  Chronyd() : port_(testing::FreePort(SOCK_DGRAM)) {
    const auto conf = dir_.Write("chrony.conf", "port " + std::to_string(port_) +
                                                    "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                                                    "cmdport 0\npidfile " + dir_.path + "/chronyd.pid\ndriftfile " +
                                                    dir_.path + "/drift\n");
    const std::string program = testing::FindProgram("chronyd");
    if (program.empty()) return;
    const char* user = ::getenv("USER");
    // Copied so that the probe captures the number by value and does not depend on this object.
    const auto port = port_;
    peer_ = std::make_unique<testing::Peer>(
        std::vector<std::string>{program, "-x", "-d", "-f", conf, "-u", user && *user ? user : "root"},
        [port] { return RunQuery(port).has_value(); });
  }
  bool Started() const { return peer_ && peer_->Ready(); }
  std::uint16_t Port() const { return port_; }

 private:
  // Declared before peer_, so it is destroyed after it: the directory with the configuration, pid
  // and drift files outlives the Peer that uses them.
  testing::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<testing::Peer> peer_;
};

// A time server of the test's own whose clock runs `skew` ahead.
class SkewedServer {
 public:
  // The thread starts last, once the socket is bound and its timeout is set, because Run uses
  // both. A negative skew gives a server that runs behind.
  explicit SkewedServer(std::chrono::nanoseconds skew) : skew_(skew) {
    fd_ = BindUdp(port_);
    // A receive gives up after 100 ms, so Run gets to look at stop_ again. Without the timeout the
    // destructor's join would wait forever on an idle socket.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes before the close, so Run never uses a descriptor that is already closed.
  ~SkewedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  // Writes `t` as an 8-byte NTP timestamp: 32 bits of seconds, then 32 bits of binary fraction,
  // both big-endian.
  static void Put(std::uint8_t* p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // NTP counts seconds from 1900 and the Unix clock from 1970; the constant is the distance
    // between the two.
    const std::uint64_t secs = ns / 1000000000 + 2208988800ULL;
    // Scales nanoseconds to units of 1/2^32 s: half a second, 500000000, becomes 2^31. The
    // remainder is below 2^30, so the shift by 32 still fits in 64 bits.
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
      // Skips a timeout, where n is -1, as well as datagrams shorter than the 48-byte NTP header.
      if (n != 48) continue;
      std::uint8_t resp[48] = {};
      // Leap indicator 0, version 4, mode 4 (server); the next byte is the stratum.
      resp[0] = (4 << 3) | 4;
      resp[1] = 2;
      // The client's transmit time goes back as the originate time, which is how an SNTP client
      // ties a reply to its own request.
      std::memcpy(resp + 24, req + 40, 8);
      // One reading serves as both receive and transmit time. With T2 = T3 = now + skew, the
      // client's ((T2 - T1) + (T3 - T4)) / 2 comes out close to the skew, off only by half the
      // difference between the two travel times.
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

// Turns the coroutine into a blocking call. The captures by reference hold because the locals live
// until run_for has returned.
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
  // Returns as soon as the query is done. Query limits itself to 5 s, so 8 s leaves room for its
  // own timeout error to arrive; `out` stays empty only if even that did not happen.
  io.run_for(8s);
  if (!out) return Fail(Error("query did not finish"));
  return *out;
}

std::string Address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Query, AgainstChronyd) {
  Chronyd chronyd;
  ASSERT_TRUE(chronyd.Started()) << "chronyd is missing or does not answer: install chrony (scripts/install-deps.sh)";
  auto reply = RunQuery(chronyd.Port());
  ASSERT_TRUE(reply) << reply.error().Text();
  // It serves the same clock as ours.
  EXPECT_LT(std::chrono::abs(reply->offset), 100ms);
  EXPECT_LT(std::chrono::abs(reply->time - std::chrono::system_clock::now()), 1s);
}

// The tolerance of 0.1 s covers the loopback delay and scheduling, far less than the 2 s skew.
TEST(Query, MeasuresASkewedServer) {
  SkewedServer server(2s);
  auto reply = RunQuery(server.Port());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_NEAR(std::chrono::duration<double>(reply->offset).count(), 2.0, 0.1);
}

// Nothing listens on the port, so no valid reply can come and Query has to return an error.
TEST(Query, ClosedPortFails) {
  EXPECT_FALSE(RunQuery(testing::FreePort(SOCK_DGRAM)));
}

TEST(Service, LearnsTheOffsetFromChronyd) {
  Chronyd chronyd;
  ASSERT_TRUE(chronyd.Started()) << "chronyd is missing or does not answer: install chrony (scripts/install-deps.sh)";
  testing::LogCapture logs;
  // With an interval of 30 minutes only the first update falls within the test.
  ReCreateNTPService(Address(chronyd.Port()), 30, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service start, sync system time is false", 1, 5s));
  // This prefix is common to the "ahead of" and "behind" lines; either may appear, as both sides
  // read the same clock.
  EXPECT_TRUE(logs.WaitFor("System clock is", 1, 10s)) << logs.All();
  EXPECT_FALSE(logs.Has("Sync time failed"));
  ReCreateNTPService("", 0, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service stop", 1, 5s));
  EXPECT_EQ(Offset().count(), 0);
}

// Follows a positive offset all the way to Now: the server is 2 s ahead, so the system clock is
// reported as behind and Now must run 2 s ahead of it until the service stops.
TEST(Service, ASkewedServerMovesNow) {
  SkewedServer server(2s);
  testing::LogCapture logs;
  ReCreateNTPService(Address(server.Port()), 30, "", false);
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by", 1, 5s)) << logs.All();
  // The measured offset is seldom exactly 2 s, so the text may read 1.9…, 2.0… or a plain 2s.
  EXPECT_TRUE(logs.Has("by 1.9") || logs.Has("by 2.0") || logs.Has("by 2s")) << logs.All();
  // The offset is stored right after the line is logged.
  (void)zentra::testing::WaitUntil([] { return Offset().count() != 0; });
  const auto ahead = Now() - std::chrono::system_clock::now();
  EXPECT_NEAR(std::chrono::duration<double>(ahead).count(), 2.0, 0.1);
  ReCreateNTPService("", 0, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service stop", 1, 5s));
  EXPECT_LT(std::chrono::abs(Now() - std::chrono::system_clock::now()), 100ms);
}

// The replaced setter refuses each write. The measured -3 s must still be stored, so Now stays
// right even when the system clock cannot be set.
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
  (void)zentra::testing::WaitUntil([] { return Offset().count() != 0; });
  EXPECT_NEAR(std::chrono::duration<double>(Offset()).count(), -3.0, 0.1);
  ReCreateNTPService("", 0, "", false);
  // The setter refers to the local `writes`, so it must be taken out before the test returns, and
  // after the service that calls it was stopped.
  SetSystemTimeSetter(nullptr);
  // One update ran, and the failed write was not tried again.
  EXPECT_EQ(writes.load(), 1);
}

// Each call lacks one of the two conditions: first the interval is 0, then the address is empty.
TEST(Service, NoServiceWithoutAddressOrInterval) {
  testing::LogCapture logs;
  ReCreateNTPService("127.0.0.1:123", 0, "", false);
  ReCreateNTPService("", 30, "", false);
  EXPECT_FALSE(logs.Has("NTP service start"));
  EXPECT_EQ(Offset().count(), 0);
}

// Tells a real failure, which is logged, from a query cut short by stopping the service, which
// must stay silent.
TEST(Service, UnreachableServerIsLoggedButACancelledQueryIsNot) {
  testing::LogCapture logs;
  ReCreateNTPService(Address(testing::FreePort(SOCK_DGRAM)), 30, "", false);
  EXPECT_TRUE(logs.WaitFor("Sync time failed:", 1, 10s)) << logs.All();
  ReCreateNTPService("", 0, "", false);

  // A server that never answers: the query is still waiting when the service
  // stops.
  std::uint16_t silent_port = 0;
  const int silent = BindUdp(silent_port);
  // A second capture, so that the failure expected from the first half is not counted against the
  // second.
  testing::LogCapture quiet;
  ReCreateNTPService(Address(silent_port), 30, "", false);
  // Waits until the request lies in the silent socket's queue. Stopping earlier could cancel the
  // loop before any query was under way, and the check would prove nothing.
  pollfd asked{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&asked, 1, 30000), 1) << "the query reaches the server";
  ReCreateNTPService("", 0, "", false);
  // Nothing marks the end of the cancelled loop: a short quiet time for a
  // line it might still log.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(quiet.Has("Sync time failed")) << quiet.All();
  ::close(silent);
}

// The service starts even though the proxy is unknown; the name is looked up by the query, so the
// error shows up as a failed sync.
TEST(Service, ProxyThatDoesNotExist) {
  SkewedServer server(1s);
  testing::LogCapture logs;
  ReCreateNTPService(Address(server.Port()), 30, "nowhere", false);
  EXPECT_TRUE(logs.WaitFor("Sync time failed: proxyName[nowhere] not found", 1, 5s)) << logs.All();
  ReCreateNTPService("", 0, "", false);
}

}  // namespace
}  // namespace zentra::ntp::service
