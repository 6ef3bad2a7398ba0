/*
 * Drives the dispatcher over real loopback connections and checks the metadata, the failure counts
 * and the log lines it leaves behind. `Config` and `Dest` supply a configuration and a made-up
 * destination, which tests adjust before handing them to `Sniff`; that helper plays the client and
 * returns the verdict with the changed metadata. The destination exists in the metadata alone, and
 * nothing connects to it. Ageing of the skip list is tested with a clock the test moves by hand,
 * while the silent client takes real time.
 */
#include "component/sniffer/dispatcher.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "component/sniffer/hello_test.h"
#include "component/sniffer/quic.h"
#include "log/log.h"
#include "testing/log_capture.h"

namespace zentra::component::sniffer {
namespace {

using namespace hello;
using zentra::testing::LogCapture;

// The engine log at `level` while the value lives, then at the level before:
// the lines these tests read are below the default level.
class LogLevelFor {
 public:
  explicit LogLevelFor(log::LogLevel level) : before_(log::Level()) { log::SetLevel(level); }
  ~LogLevelFor() { log::SetLevel(before_); }
  // A copy would set the old level back a second time, possibly while another value still relies
  // on its own.
  LogLevelFor(const LogLevelFor&) = delete;
  LogLevelFor& operator=(const LogLevelFor&) = delete;

 private:
  log::LogLevel before_;
};
using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;
using constant::sniffer::Type;

// Matches whole names exactly, with no wildcards or subdomains: forced.test does not cover
// a.forced.test.
class Names final : public config::DomainMatcher {
 public:
  explicit Names(std::vector<std::string> names) : names_(std::move(names)) {}
  bool MatchDomain(std::string_view host) const override {
    return std::find(names_.begin(), names_.end(), host) != names_.end();
  }
  std::string Describe() const override { return "names"; }

 private:
  std::vector<std::string> names_;
};

class Addresses final : public config::IPMatcher {
 public:
  explicit Addresses(std::string ip) : ip_(common::netip::ParseAddr(ip).value()) {}
  bool MatchIp(const common::netip::Addr& ip) const override { return ip == ip_; }
  std::string Describe() const override { return "addresses"; }

 private:
  common::netip::Addr ip_;
};

// `ParsePureIp` is on, so a destination without a host is sniffed unless a test says otherwise.
// HTTP listens on 80 and 8080 and TLS on 443. QUIC gets no port list, and the UDP test expects it
// to take 443 and leave 53.
config::SnifferConfig Config(bool override_dest = false) {
  config::SnifferConfig c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Type::HTTP] = {override_dest, PortRanges({{80, 80}, {8080, 8080}})};
  c.Sniffers[Type::TLS] = {override_dest, PortRanges({{443, 443}})};
  c.Sniffers[Type::QUIC] = {override_dest, {}};
  return c;
}

// `Host` stays empty, which together with `ParsePureIp` is what gets these connections sniffed.
// Tests that need another reason set the host or the DNS mode themselves.
constant::Metadata Dest(std::string ip, std::uint16_t port) {
  constant::Metadata m;
  m.SrcIP = common::netip::ParseAddr("127.0.0.1").value();
  m.SrcPort = 50000;
  m.DstIP = common::netip::ParseAddr(ip).value();
  m.DstPort = port;
  m.DNSMode = constant::DNSMode::DNSMapping;
  return m;
}

struct Outcome {
  bool sniffed = false;
  constant::Metadata m;
};

// Runs TCPSniff on a loopback connection whose client sends `first`, then,
// after `pause`, `later`.
Outcome Sniff(Dispatcher& d, constant::Metadata m, Bytes first, Bytes later = {},
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  Outcome out;
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    EXPECT_TRUE(pair);
    auto& [client, server] = *pair;
    if (!first.empty()) co_await client->Write(first);
    // Shared ownership, because the delayed write below runs as its own coroutine and needs the
    // client end for as long as it lasts.
    std::shared_ptr<common::net::Conn> writer = std::move(client);
    if (!later.empty()) {
      // Handed over as a callable and not as a started task, so `co_spawn` keeps the lambda and
      // its captures alive while the coroutine is suspended.
      asio::co_spawn(ex, [writer, later, pause]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, pause);
        co_await t.async_wait(kAwait);
        co_await writer->Write(later);
      }, asio::detached);
    }
    common::net::BufferedConn conn(std::move(server));
    out.sniffed = co_await d.TCPSniff(conn, m);
    // The bytes stay for the relay.
    auto rest = co_await conn.Peek(1);
    // Reads as an implication: if a name was found, at least one byte must still be there to peek
    // at. After a failed sniff the connection may be closed, so nothing is required.
    EXPECT_TRUE(!out.sniffed || !rest.err);
    (void)conn.Close();
  });
  out.m = std::move(m);
  return out;
}

Bytes Text(std::string_view s) { return Bytes(B(s).begin(), B(s).end()); }

TEST(Dispatcher, SniffsHTTPAndTLSIntoTheMetadata) {
  LogLevelFor debug(log::LogLevel::Debug);
  for (bool override : {false, true}) {
    auto [d, err] = NewDispatcher(Config(override));
    ASSERT_TRUE(err);
    ASSERT_TRUE(d->Enable());
    // The request carries capitals and a port, and the expected name web.test has neither.
    auto http = Sniff(*d, Dest("10.0.0.1", 8080), Text("GET / HTTP/1.1\r\nHost: Web.Test:8080\r\n\r\n"));
    EXPECT_TRUE(http.sniffed);
    EXPECT_EQ(http.m.SniffHost, "web.test");
    EXPECT_EQ(http.m.DNSMode, constant::DNSMode::DNSNormal);
    EXPECT_EQ(http.m.Host, override ? "web.test" : "");
    // Overriding clears the address so that the name becomes the destination; otherwise the
    // address must survive.
    EXPECT_EQ(http.m.DstIP.IsValid(), !override);

    auto tls = Sniff(*d, Dest("10.0.0.1", 443), Record(ClientHello(ServerNameExtension("tls.test"))));
    EXPECT_TRUE(tls.sniffed);
    EXPECT_EQ(tls.m.SniffHost, "tls.test");
    EXPECT_EQ(tls.m.Host, override ? "tls.test" : "");
  }
}

TEST(Dispatcher, WhenNotToSniff) {
  LogLevelFor debug(log::LogLevel::Debug);
  {
    auto cfg = Config();
    // With pure IPs off, a normal DNS mode and no forced domains, no reason to sniff is left.
    cfg.ParsePureIp = false;
    auto [d, err] = NewDispatcher(cfg);
    auto m = Dest("10.0.0.1", 80);
    m.DNSMode = constant::DNSMode::DNSNormal;
    EXPECT_FALSE(Sniff(*d, m, Text("GET / HTTP/1.1\nHost: a.test\n\n")).sniffed);
    // redir-host with force-dns-mapping sniffs.
    cfg.ForceDnsMapping = true;
    auto [mapped, e2] = NewDispatcher(cfg);
    m.DNSMode = constant::DNSMode::DNSMapping;
    EXPECT_TRUE(Sniff(*mapped, m, Text("GET / HTTP/1.1\nHost: a.test\n\n")).sniffed);
  }
  {
    auto cfg = Config();
    cfg.ForceDomain = {std::make_shared<Names>(std::vector<std::string>{"forced.test"})};
    cfg.SkipDstAddress = {std::make_shared<Addresses>("10.0.0.9")};
    cfg.SkipSrcAddress = {std::make_shared<Addresses>("127.0.0.2")};
    auto [d, err] = NewDispatcher(cfg);
    auto m = Dest("10.0.0.9", 80);
    // The host is on the forced list and the address on the skip list, which shows that the
    // exclusion wins.
    m.Host = "forced.test";
    EXPECT_FALSE(Sniff(*d, m, Text("GET / HTTP/1.1\nHost: a.test\n\n")).sniffed);
    // The destination is acceptable here, so the source address alone causes the refusal.
    auto from = Dest("10.0.0.1", 80);
    from.SrcIP = common::netip::ParseAddr("127.0.0.2").value();
    EXPECT_FALSE(Sniff(*d, from, Text("GET / HTTP/1.1\nHost: a.test\n\n")).sniffed);
    // A host that force-domain names is sniffed although it is set.
    m.DstIP = common::netip::ParseAddr("10.0.0.1").value();
    // With a host set, `ParsePureIp` no longer applies, and DNS mapping is not forced, so the
    // forced list is the only reason left.
    auto forced = Sniff(*d, m, Text("GET / HTTP/1.1\nHost: other.test\n\n"));
    EXPECT_TRUE(forced.sniffed);
    EXPECT_EQ(forced.m.SniffHost, "other.test");
  }
  {
    // Overriding is on, so an address that is still valid afterwards shows that the name was
    // dropped before the metadata was touched.
    auto cfg = Config(true);
    cfg.SkipDomain = {std::make_shared<Names>(std::vector<std::string>{"skip.test"})};
    auto [d, err] = NewDispatcher(cfg);
    LogCapture logs;
    auto skipped = Sniff(*d, Dest("10.0.0.1", 80), Text("GET / HTTP/1.1\nHost: skip.test\n\n"));
    EXPECT_FALSE(skipped.sniffed);
    EXPECT_TRUE(skipped.m.SniffHost.empty());
    EXPECT_TRUE(skipped.m.DstIP.IsValid());
    EXPECT_TRUE(logs.Has("[Sniffer] Skip sni[skip.test]"));
    // No sniffer for this port.
    EXPECT_FALSE(Sniff(*d, Dest("10.0.0.1", 81), Text("GET / HTTP/1.1\nHost: a.test\n\n")).sniffed);
    // A host that is not a domain name is not taken.
    EXPECT_FALSE(Sniff(*d, Dest("10.0.0.1", 80), Text("GET / HTTP/1.1\nHost: a..test\n\n")).sniffed);
  }
}

TEST(Dispatcher, TLSRecordInPartsIsWaitedFor) {
  auto [d, err] = NewDispatcher(Config());
  Bytes record = Record(ClientHello(ServerNameExtension("slow.test"), 32, 400));
  // The first 100 bytes arrive at once and the rest 200 ms later, within the second the dispatcher
  // grants for missing data. The first try therefore asks for more and the second finds the name.
  Bytes first(record.begin(), record.begin() + 100);
  Bytes rest(record.begin() + 100, record.end());
  auto r = Sniff(*d, Dest("10.0.0.1", 443), first, rest, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.sniffed);
  EXPECT_EQ(r.m.SniffHost, "slow.test");
}

TEST(Dispatcher, AHelloBeyondTheLookAheadIsNotSniffed) {
  LogLevelFor debug(log::LogLevel::Debug);
  auto [d, err] = NewDispatcher(Config());
  LogCapture logs;
  Bytes record = Record(ClientHello(ServerNameExtension("big.test"), 32, 5000));
  EXPECT_FALSE(Sniff(*d, Dest("10.0.0.1", 443), record).sniffed);
  // The log line is written when peeking fails, so the sniff ended for lack of visible data and
  // not because the hello was malformed.
  EXPECT_TRUE(logs.Has("the data length not enough"));
}

TEST(Dispatcher, RepeatedFailuresSkipTheDestination) {
  LogLevelFor debug(log::LogLevel::Debug);
  // The dispatcher reads this variable by reference, so advancing it ages the entries without
  // sleeping. It is declared before the dispatcher and so outlives it.
  std::int64_t now = 1'000'000;
  auto cfg = Config();
  cfg.ForceDomain = {std::make_shared<Names>(std::vector<std::string>{"forced.test"})};
  auto [d, err] = NewDispatcher(cfg);
  d->SetClock([&] { return now; });
  LogCapture logs;
  const Bytes junk = Text("NOT HTTP AT ALL\r\n");
  // The junk arrives immediately, so a round adds exactly one failure. The sixth round still runs
  // because the count is then 5 and the limit demands more than 5.
  for (int i = 1; i <= 6; ++i) {
    EXPECT_FALSE(Sniff(*d, Dest("10.0.0.7", 80), junk).sniffed);
    EXPECT_EQ(d->Failures("10.0.0.7:80"), i);
  }
  EXPECT_EQ(logs.Count("[Sniffer] All sniffing sniff failed with from [127.0.0.1:50000] to [10.0.0.7:80]"), 6);
  EXPECT_FALSE(logs.Has("due to multiple failures"));
  // The seventh is not even tried, although its data would do.
  const Bytes good = Text("GET / HTTP/1.1\nHost: good.test\n\n");
  EXPECT_FALSE(Sniff(*d, Dest("10.0.0.7", 80), good).sniffed);
  EXPECT_TRUE(logs.Has("[Sniffer] Skip sniffing[10.0.0.7:80] due to multiple failures"));
  EXPECT_EQ(d->Failures("10.0.0.7:80"), 6);  // capped
  // Another port of the same address is another destination.
  EXPECT_TRUE(Sniff(*d, Dest("10.0.0.7", 8080), good).sniffed);
  // A forced host is still sniffed, and success clears the count.
  auto forced = Dest("10.0.0.7", 80);
  forced.Host = "forced.test";
  EXPECT_TRUE(Sniff(*d, forced, good).sniffed);
  // The entry is gone altogether, not set to zero.
  EXPECT_FALSE(d->Failures("10.0.0.7:80"));

  // Six more failures, then 600 s without one: the entry has aged out.
  for (int i = 0; i < 6; ++i) Sniff(*d, Dest("10.0.0.7", 80), junk);
  // At 599 s the entry still blocks, and at 601 s it has expired. The refused attempt in between
  // therefore did not renew its age.
  now += 599;
  EXPECT_FALSE(Sniff(*d, Dest("10.0.0.7", 80), good).sniffed);
  now += 2;
  EXPECT_TRUE(Sniff(*d, Dest("10.0.0.7", 80), good).sniffed);
}

TEST(Dispatcher, SkipListKeepsTheLatest128Destinations) {
  auto [d, err] = NewDispatcher(Config());
  const Bytes junk = Text("NOT HTTP AT ALL\r\n");
  Sniff(*d, Dest("10.0.1.0", 80), junk);
  for (int i = 1; i <= 128; ++i) Sniff(*d, Dest("10.0.2." + std::to_string(i), 80), junk);
  EXPECT_FALSE(d->Failures("10.0.1.0:80"));
  EXPECT_EQ(d->Failures("10.0.2.1:80"), 1);
  EXPECT_EQ(d->Failures("10.0.2.128:80"), 1);
}

TEST(Dispatcher, ASilentClientIsClosedAfterOneSecond) {
  auto [d, err] = NewDispatcher(Config());
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  // The client sends nothing but keeps its end open, so the dispatcher runs into its one-second
  // deadline and not into an end of stream.
  EXPECT_FALSE(Sniff(*d, Dest("10.0.0.3", 80), {}).sniffed);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bounds are loose on both sides of one second to allow for timer slack and a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(logs.Has("[Sniffer] [127.0.0.1] [http1] may not have any sent data, Consider adding skip"));
}

TEST(Dispatcher, UDPSessionsToQUICPortsGetTheSniffingSender) {
  // Carries no data at all, because the wrapping sender is chosen by network and port before a
  // packet's contents matter. `Metadata` hands out the shared object itself, so the test can
  // change the port between calls.
  class Packet final : public constant::PacketAdapter {
   public:
    std::span<const std::byte> Data() const override { return {}; }
    Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte>, const constant::net_addr&) override { co_return 0; }
    void Drop() override {}
    constant::net_addr LocalAddr() const override { return {}; }
    const std::string& Key() const override { return key; }
    constant::Metadata& Metadata() const override { return *m; }
    constant::MetadataPtr SharedMetadata() const override { return m; }
    constant::MetadataPtr m = std::make_shared<constant::Metadata>(Dest("10.0.0.1", 443));
    std::string key = "k";
  };
  auto [d, err] = NewDispatcher(Config());
  auto packet = std::make_shared<Packet>();
  packet->m->NetWork = constant::NetWork::UDP;
  // A null sender is enough, since only the type of the returned object is examined.
  auto wrapped = d->UDPSniff(packet, nullptr);
  EXPECT_NE(dynamic_cast<QuicPacketSender*>(wrapped.get()), nullptr);
  packet->m->DstPort = 53;
  // No sniffer takes port 53, so the sender passed in, here null, comes back as it was.
  EXPECT_EQ(d->UDPSniff(packet, nullptr), nullptr);
}

TEST(Dispatcher, HostNames) {
  // Covers the edges of the rules: a single letter, a leading underscore, a trailing dot and a
  // digit at the start of a label.
  for (std::string_view ok : std::vector<std::string_view>{"a.test", "x", "_srv.test", "a-b.test.", "1a.test", "a.b.c.d-e"})
    EXPECT_TRUE(IsDomainName(ok)) << ok;
  // One character more than the 63 a label may have, though well within the limit for the whole
  // name.
  const std::string long_label(64, 'a');
  for (std::string_view bad :
       std::vector<std::string_view>{"", ".", "a..b", "-a.test", "a-.test", "1.2.3.4", "a b", long_label})
    EXPECT_FALSE(IsDomainName(bad)) << bad;
}

}  // namespace
}  // namespace zentra::component::sniffer
