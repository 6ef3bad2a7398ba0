// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/wireguard.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/base64/base64.h"
#include "common/structure/structure.h"
#include "common/value/value.h"
#include "dns/install.h"
#include "listener/listener.h"
#include "testing/io_loop.h"
#include "testing/main/package.h"
#include "transport/wireguard/crypto.h"
#include "transport/wireguard/wgpeer_testing.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"

namespace zentra::adapter::outbound {
namespace {

namespace net = common::net;
namespace netip = common::netip;
namespace wg = transport::wireguard;
namespace wgtest = transport::wireguard::wgtest;
using component::resolver::Addrs;

// Every adapter's tunnel lives on the stack thread: started in the test
// namespace before any test makes one.
class WgStackEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // An environment's SetUp runs whichever tests of the binary were chosen, so the namespace and
    // stack thread are started only when Selected accepts this source file.
    if (zentra::testing::main::Selected(__FILE__)) wgtest::StartStackInNamespace();
  }
};
// The variable exists to make the registration run during static initialization, before main
// starts the tests. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kWgEnvironment = ::testing::AddGlobalTestEnvironment(new WgStackEnvironment);

// Goes through the same three stages for each test entry: parse the YAML, decode the map into a
// WireGuardOption, construct the adapter. A failure in any stage comes back as the Result's error,
// so a test can compare its text. The YAML must have a mapping at its top level.
Result<std::shared_ptr<WireGuard>> WgFromYAML(const std::string& yaml) {
  auto v = common::value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  WireGuardOption o;
  if (auto r = common::structure::ProxyDecoder().Decode(*v->Get<common::value::Map>(), o); !r) return Fail(r.error());
  return NewWireGuard(o);
}

// Takes exactly 32 bytes, the length of a WireGuard key, and encodes them in the standard alphabet
// that both the entries and the wg tool use.
std::string WgB64(const wg::Key& k) {
  return common::base64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32),
                                common::base64::Encoding::Std);
}

// Fixed keys: base64 in the entry, hexadecimal in the text.
const wg::Key kPriv = [] {
  wg::Key k{};
  // Bytes 1 to 32 make a key that is the same in every run. Clamping then changes the two ends as
  // Curve25519 requires: the first byte goes from 1 to 0 and the last from 32 to 96. Without it
  // the comparison with the private key that wireguard-go reports back would fail.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  wg::Clamp(k);  // as a device shows it
  return k;
}();
// The private halves are dropped at once, so no device in these tests can answer for these three
// peers. The values differ between runs, which is why expected texts are built from the constants
// and not written out.
const wg::Key kPub1 = [] { return wg::PublicKey(wg::NewPrivateKey()); }();
const wg::Key kPub2 = [] { return wg::PublicKey(wg::NewPrivateKey()); }();
const wg::Key kPub3 = [] { return wg::PublicKey(wg::NewPrivateKey()); }();
// A preshared key is any 32 bytes, so a generated private key serves as one.
const wg::Key kPsk = [] { return wg::NewPrivateKey(); }();

// A resolver that knows the test's names and fails for any other, so that
// nothing leaves the machine.
class WgFakeResolver final : public component::resolver::Resolver {
 public:
  std::map<std::string, Addrs> names;
  std::mutex mu;
  void Set(const std::string& host, const char* ip) {
    std::lock_guard lock(mu);
    names[host] = {*netip::ParseAddr(ip)};
  }
  Task<Result<Addrs>> LookupIP(const context::Context&, std::string host) override {
    if (auto ip = netip::ParseAddr(host)) co_return Addrs{*ip};
    std::lock_guard lock(mu);
    auto it = names.find(host);
    if (it == names.end()) co_return Fail(Error("no such host " + host));
    co_return it->second;
  }
  Task<Result<Addrs>> LookupIPv4(const context::Context& ctx, std::string host) override {
    co_return co_await LookupIP(ctx, host);
  }
  // Success with an empty list, not an error: the test names have no IPv6 addresses of their own.
  Task<Result<Addrs>> LookupIPv6(const context::Context&, std::string) override { co_return Addrs{}; }
};

// Puts one fake resolver in both process-wide slots for the life of the object and empties them
// afterwards. Scopes must not overlap, since the first to end would clear the slots for the other.
// Tests declare it before making adapters and change names through r while it is in place.
struct WgResolverScope {
  std::shared_ptr<WgFakeResolver> r = std::make_shared<WgFakeResolver>();
  WgResolverScope() {
    component::resolver::ProxyServerResolverSlot.Store(r);
    component::resolver::MainResolverSlot.Store(r);
  }
  ~WgResolverScope() {
    component::resolver::ProxyServerResolverSlot.Store(nullptr);
    component::resolver::MainResolverSlot.Store(nullptr);
  }
};

// A complete entry except for a local address, which the caller adds in extra as whole YAML lines
// ending in a newline. When extra has a peers list, that list is used and the server and key given
// here do not appear in the configuration text.
std::string Entry(const std::string& extra) {
  return "name: wg\nserver: 127.0.0.1\nport: 51820\nprivate-key: " + WgB64(kPriv) + "\npublic-key: " + WgB64(kPub1) +
         "\n" + extra;
}

// Every entry in the table must be refused by the constructor, before any request and with no
// resolver installed. Peer numbers in the messages count from 0, so a list whose second peer lacks
// allowed-ips reports "peer 1".
TEST(WireGuardAdapter, ConstructionErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {Entry("ip: 1.2.3\n"), "ip address parse error: "},
      {Entry("ipv6: zz::1\n"), "ipv6 address parse error: "},
      {Entry(""), "missing local address"},
      {Entry("ip: 172.16.0.2\nreserved: [1, 2]\n"), "invalid reserved value, required 3 bytes, got 2"},
      {Entry("ip: 172.16.0.2\npeers:\n  - {server: 127.0.0.1, port: 1, public-key: " + WgB64(kPub2) +
             ", allowed-ips: ['0.0.0.0/0'], reserved: [1, 2, 3, 4]}\n"),
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {Entry("ip: 172.16.0.2\npeers:\n  - {server: 127.0.0.1, port: 1, public-key: " + WgB64(kPub2) +
             ", allowed-ips: ['0.0.0.0/0']}\n  - {server: 127.0.0.1, port: 2, public-key: " + WgB64(kPub3) + "}\n"),
       "missing allowed_ips for peer 1"},
      {Entry("ip: 172.16.0.2\npeers:\n  - {server: 127.0.0.1, port: 1, public-key: '!!', allowed-ips: ['::/0']}\n"),
       "decode public key for peer 0: "},
      {"name: wg\nserver: 127.0.0.1\nport: 1\nip: 10.0.0.2\nprivate-key: 'not base64!'\n", "decode private key: "},
      {Entry("ip: 10.0.0.2\npre-shared-key: '%%'\n"), "decode pre shared key: "},
  };
  for (const auto& [yaml, want] : cases) {
    auto a = WgFromYAML(yaml);
    ASSERT_FALSE(a) << yaml;
    // A trailing space in the expected text marks a prefix. "decode private key: " must be
    // followed by some detail from the decoder, hence the size check, while "missing local
    // address" has to match as a whole.
    if (want.back() == ' ') {
      EXPECT_TRUE(a.error().Text().starts_with(want)) << a.error().Text();
      EXPECT_GT(a.error().Text().size(), want.size());
    } else {
      EXPECT_EQ(a.error().Text(), want);
    }
  }
  auto ok = WgFromYAML(Entry("ip: 172.16.0.2\n"));
  ASSERT_TRUE(ok) << ok.error().Text();
  // The entry gives keys in base64, but the stored option holds them in hexadecimal, the form the
  // device's configuration text takes.
  EXPECT_EQ((*ok)->Option().Peer.PublicKey, wg::KeyHex(kPub1));
  EXPECT_EQ((*ok)->Option().PrivateKey, wg::KeyHex(kPriv));
  EXPECT_EQ((*ok)->Addr(), "127.0.0.1:51820");
  EXPECT_TRUE((*ok)->IsL3Protocol({}));
  auto prefixes = (*ok)->Option().Prefixes();
  ASSERT_TRUE(prefixes);
  EXPECT_EQ((*prefixes)[0].String(), "172.16.0.2/32");
}

// Calls genIpcConf directly, so no device is started and the texts can be compared byte for byte,
// including line order and the final newline. The device reads a peer's lines as belonging to the
// last public_key before them, so a changed order could change the meaning.
TEST(WireGuardAdapter, ConfigurationTexts) {
  WgResolverScope names;
  names.r->Set("a.test", "127.0.0.11");
  names.r->Set("b.test", "127.0.0.12");
  names.r->Set("c.test", "127.0.0.13");
  const std::string pk = "private_key=" + wg::KeyHex(kPriv) + "\n";
  // The keepalive stands at the top level of the entry but has to show up under each of the three
  // peers. The three servers cover a name with a preshared key, a name with reserved bytes, and an
  // IPv6 literal, which gets brackets in its endpoint line.
  const std::string three_peers =
      "ip: 10.0.0.2\npersistent-keepalive: 25\npeers:\n"
      "  - {server: a.test, port: 1, public-key: " + WgB64(kPub1) + ", pre-shared-key: " + WgB64(kPsk) +
      ", allowed-ips: ['10.0.0.0/8', 'fd00::/8']}\n"
      "  - {server: b.test, port: 2, public-key: " + WgB64(kPub2) + ", allowed-ips: ['0.0.0.0/0'], reserved: [1, 2, 3]}\n"
      "  - {server: '::1', port: 3, public-key: " + WgB64(kPub3) + ", allowed-ips: ['::/0']}\n";
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {Entry("ip: 172.16.0.2\n"), pk + "public_key=" + wg::KeyHex(kPub1) +
                                      "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {Entry("ip: 172.16.0.2/24\nipv6: fd00::2\npre-shared-key: " + WgB64(kPsk) + "\npersistent-keepalive: 15\n"),
       pk + "public_key=" + wg::KeyHex(kPub1) + "\nendpoint=127.0.0.1:51820\npreshared_key=" + wg::KeyHex(kPsk) +
           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=15\n"},
      {Entry("ipv6: fd00::2\n"),
       pk + "public_key=" + wg::KeyHex(kPub1) + "\nendpoint=127.0.0.1:51820\nallowed_ip=::/0\n"},
      {Entry("ip: 10.0.0.2\namnezia-wg-option: {jc: 4, jmin: 0, h1: '123', i1: '<b 0x01>', itime: 7, s2: 0}\n"),
       pk + "jc=4\nh1=123\ni1=<b 0x01>\nitime=7\npublic_key=" + wg::KeyHex(kPub1) +
           "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {Entry("ip: 10.0.0.2\namnezia-wg-option: {itime: 1, j3: x, j1: y, i5: z, h4: '9', s4: 1, s1: 2, jmax: 3, jmin: 1, jc: 2}\n"),
       pk + "jc=2\njmin=1\njmax=3\ns1=2\ns4=1\nh4=9\ni5=z\nj1=y\nj3=x\nitime=1\npublic_key=" + wg::KeyHex(kPub1) +
           "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {Entry(three_peers),
       pk + "public_key=" + wg::KeyHex(kPub1) + "\nendpoint=127.0.0.11:1\npreshared_key=" + wg::KeyHex(kPsk) +
           "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\npersistent_keepalive_interval=25\n" +
           "public_key=" + wg::KeyHex(kPub2) + "\nendpoint=127.0.0.12:2\nallowed_ip=0.0.0.0/0\n" +
           "persistent_keepalive_interval=25\n" + "public_key=" + wg::KeyHex(kPub3) +
           "\nendpoint=[::1]:3\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
  };
  zentra::testing::IoLoop loop;
  for (const auto& c : cases) {
    auto a = WgFromYAML(c.yaml);
    ASSERT_TRUE(a) << a.error().Text();
    auto text = loop.Run((*a)->genIpcConf(context::Context::Background(), false));
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.want) << c.yaml;
    // Nothing moved: the update-only text is empty.
    auto again = loop.Run((*a)->genIpcConf(context::Context::Background(), true));
    ASSERT_TRUE(again);
    // The full text made just before is the baseline here: it left the adapter knowing each peer's
    // endpoint, and the same lookups now give the same addresses.
    EXPECT_EQ(*again, "");
  }

  // Only the second peer's name moves: the update-only text has its three lines.
  auto a = WgFromYAML(Entry(three_peers));
  ASSERT_TRUE(a);
  ASSERT_TRUE(loop.Run((*a)->genIpcConf(context::Context::Background(), false)));
  names.r->Set("b.test", "127.0.0.22");
  auto moved = loop.Run((*a)->genIpcConf(context::Context::Background(), true));
  ASSERT_TRUE(moved);
  // Peers one and three are absent, and the moved peer's allowed addresses and keepalive are not
  // repeated. The update_only line tells the device to change a peer it already has and not to
  // create one from this short text.
  EXPECT_EQ(*moved, "public_key=" + wg::KeyHex(kPub2) + "\nupdate_only=true\nendpoint=127.0.0.22:2\n");

  // A name that does not resolve ends the text.
  auto bad = WgFromYAML(Entry("ip: 10.0.0.2\npeers:\n  - {server: nowhere.test, port: 1, public-key: " +
                              WgB64(kPub1) + ", allowed-ips: ['0.0.0.0/0']}\n"));
  // Construction succeeds with a name nobody can resolve, because names are looked up when the
  // text is made and not before.
  ASSERT_TRUE(bad);
  auto failed = loop.Run((*bad)->genIpcConf(context::Context::Background(), false));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("resolve endpoint domain for peer 0: ")) << failed.error().Text();
  auto single = WgFromYAML("name: wg\nserver: nowhere.test\nport: 1\nip: 10.0.0.2\nprivate-key: " + WgB64(kPriv) +
                           "\npublic-key: " + WgB64(kPub1) + "\n");
  ASSERT_TRUE(single);
  auto failed1 = loop.Run((*single)->genIpcConf(context::Context::Background(), false));
  ASSERT_FALSE(failed1);
  // A top-level peer has no index, so its message lacks the "for peer 0" part that an entry of the
  // peers list gets.
  EXPECT_TRUE(failed1.error().Text().starts_with("resolve endpoint domain: ")) << failed1.error().Text();
}

// Makes two UDP sessions on one adapter and returns both results in call order. The adapter, the
// metadata and the context live in this coroutine's frame, which matters because
// ListenPacketContext takes the last two by reference and uses them while it is suspended.
Task<std::vector<Result<constant::PacketConnPtr>>> TwoAtOnce(std::shared_ptr<WireGuard> a, constant::Metadata m) {
  auto ex = co_await asio::this_coro::executor;
  const auto background = context::Context::Background();  // outlives the lazy tasks
  auto f1 = asio::co_spawn(ex, a->ListenPacketContext(background, m), asio::use_awaitable);
  auto f2 = asio::co_spawn(ex, a->ListenPacketContext(background, m), asio::use_awaitable);
  std::vector<Result<constant::PacketConnPtr>> out;
  out.push_back(co_await std::move(f1));
  out.push_back(co_await std::move(f2));
  co_return out;
}

// The metadata carries an address and no host name, so the destination itself needs no lookup. The
// ip text must be a valid literal.
constant::Metadata UdpTo(const char* ip, std::uint16_t port) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::UDP;
  m.DstIP = *netip::ParseAddr(ip);
  m.DstPort = port;
  return m;
}

// Separates two kinds of failure on the first request. A text the device refuses stays with the
// adapter for good, while a server name that fails to resolve is looked up again by the next
// request. SetupsForTest counts accepted full texts, so it tells whether the device was really
// configured.
TEST(WireGuardAdapter, SetUpOnceAndKeptErrors) {
  WgResolverScope names;
  zentra::testing::IoLoop loop;
  auto a = WgFromYAML(Entry("ip: 10.0.0.2\nudp: true\n"));
  ASSERT_TRUE(a);
  auto both = loop.Run(TwoAtOnce(*a, UdpTo("10.0.0.1", 53)));
  EXPECT_TRUE(both[0]);
  EXPECT_TRUE(both[1]);
  // The second request finds the device already configured and must not give it the full text
  // again.
  EXPECT_EQ((*a)->SetupsForTest(), 1);

  // A text the device refuses is kept and returned to every later request.
  auto bad = WgFromYAML(Entry("ip: 10.0.0.2\nudp: true\namnezia-wg-option: {h1: 'abc'}\n"));
  // The value abc passes construction; it is the device that checks header values, when the first
  // request hands it the text.
  ASSERT_TRUE(bad);
  for (int i = 0; i < 2; ++i) {
    auto r = loop.Run((*bad)->ListenPacketContext(context::Context::Background(), UdpTo("10.0.0.1", 53)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "setup wireguard: invalid header value: abc");
  }
  // The refused text does not count as a setup, even after two requests.
  EXPECT_EQ((*bad)->SetupsForTest(), 0);

  // A name that does not resolve fails the request and is tried again.
  auto late = WgFromYAML("name: wg\nserver: later.test\nport: 9\nip: 10.0.0.2\nudp: true\nprivate-key: " +
                         WgB64(kPriv) + "\npublic-key: " + WgB64(kPub1) + "\n");
  ASSERT_TRUE(late);
  auto first = loop.Run((*late)->ListenPacketContext(context::Context::Background(), UdpTo("10.0.0.1", 53)));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Text().starts_with("resolve endpoint domain: "));
  names.r->Set("later.test", "127.0.0.9");
  auto second = loop.Run((*late)->ListenPacketContext(context::Context::Background(), UdpTo("10.0.0.1", 53)));
  // Now that later.test has an address, the same adapter completes its setup. The count of 1 below
  // shows that the failed first try was not counted.
  EXPECT_TRUE(second);
  EXPECT_EQ((*late)->SetupsForTest(), 1);
}

// A peer that never answers: the dial waits for its handshake until the
// caller's context ends, and then gives up at once.
Task<std::pair<Result<constant::ConnPtr>, net::Clock::duration>> DialCanceledAfter(std::shared_ptr<WireGuard> a,
                                                                                    std::chrono::milliseconds after) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, after);
  // The handler holds the timer it waits on, so the timer lives until the handler has run even if
  // the dial returns first and this coroutine is gone.
  timer->async_wait([cancel = cancel, timer](const boost::system::error_code&) { cancel(); });
  const auto start = net::Clock::now();
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("10.0.0.1");
  m.DstPort = 80;
  auto c = co_await a->DialContext(ctx, m);
  co_return std::pair{std::move(c), net::Clock::now() - start};
}

TEST(WireGuardAdapter, DialEndsWithItsContext) {
  WgResolverScope names;
  zentra::testing::IoLoop loop;
  // A UDP port nobody reads.
  const auto port = zentra::testing::FreePort(SOCK_DGRAM);
  auto a = WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(port) +
                      "\nip: 10.0.0.2\nprivate-key: " + WgB64(kPriv) + "\npublic-key: " + WgB64(kPub1) + "\n");
  ASSERT_TRUE(a);
  auto [c, took] = loop.Run(DialCanceledAfter(*a, std::chrono::milliseconds(300)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp 10.0.0.1:80: context canceled");
  // The error names the destination in its text and still matches the context's own cancellation
  // error, so callers can test for the cause without comparing strings.
  EXPECT_TRUE(c.error().Is(context::ErrCanceled));
  // The timer fires at 300 ms. The lower bound leaves 50 ms of slack and shows that the dial
  // really waited; the upper bound shows that it ended with its context and did not sit out a
  // longer timeout.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  (void)(*a)->Close();
}

// Drives the refresh interval with a hand-set clock. The sequence is: setup at second 1000, no
// refresh at 1059, a refresh at 1061, and none at 1120. Requests are what trigger the check, so
// each clock change is followed by one.
TEST(WireGuardAdapter, RefreshOnItsInterval) {
  WgResolverScope names;
  names.r->Set("peer.test", "127.0.0.31");
  zentra::testing::IoLoop loop;
  auto a = WgFromYAML("name: wg\nserver: peer.test\nport: 9\nip: 10.0.0.2\nudp: true\nrefresh-server-ip-interval: "
                      "60\nprivate-key: " + WgB64(kPriv) + "\npublic-key: " + WgB64(kPub1) + "\n");
  ASSERT_TRUE(a);
  // The clock function is stored in the adapter, so the value it reads is shared and not a plain
  // local, and atomic in case the read comes from another thread.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1000);
  (*a)->SetClockForTest([now] { return WireGuard::Clock::time_point(std::chrono::seconds(now->load())); });
  // The first request starts the device and resolves peer.test at second 1000, from which the 60
  // seconds count.
  ASSERT_TRUE(loop.Run((*a)->ListenPacketContext(context::Context::Background(), UdpTo("10.0.0.1", 53))));
  auto endpoint = [&] {
    // The lambda captures nothing and gets the adapter as a parameter, so the coroutine frame owns
    // all it uses across the suspension.
    return loop.Run([](std::shared_ptr<WireGuard> a) -> Task<std::string> {
      auto pub = std::make_shared<wg::Key>(kPub1);
      const wg::Key* p = pub.get();
      // Asks the device itself, not the adapter's record, through Call on the tunnel's owner. The
      // key is held by a shared pointer in this frame, so the raw pointer passed along stays valid
      // until the answer is back.
      auto s = co_await a->TunnelForTest().Call([p](wg::Tunnel& t) { return t.device().Stats(*p); });
      co_return s && *s && (*s)->endpoint ? (*s)->endpoint->String() : std::string("none");
    }(*a));
  };
  EXPECT_EQ(endpoint(), "127.0.0.31:9");
  names.r->Set("peer.test", "127.0.0.32");
  now->store(1059);
  ASSERT_TRUE(loop.Run((*a)->ListenPacketContext(context::Context::Background(), UdpTo("10.0.0.1", 53))));
  EXPECT_EQ(endpoint(), "127.0.0.31:9");
  now->store(1061);
  ASSERT_TRUE(loop.Run((*a)->ListenPacketContext(context::Context::Background(), UdpTo("10.0.0.1", 53))));
  // At 61 seconds the name is resolved again, and the device has the new endpoint by the time the
  // request returns.
  EXPECT_EQ(endpoint(), "127.0.0.32:9");
  // The next interval counts from that refresh.
  names.r->Set("peer.test", "127.0.0.33");
  now->store(1120);
  ASSERT_TRUE(loop.Run((*a)->ListenPacketContext(context::Context::Background(), UdpTo("10.0.0.1", 53))));
  // From the refresh at 1061 to 1120 are 59 seconds, so nothing is due. Counted from the setup at
  // 1000 it would be 120 seconds and the endpoint would already be 127.0.0.33.
  EXPECT_EQ(endpoint(), "127.0.0.32:9");
}

// ---- against wireguard-go

// GET /<n> through the adapter: the body's SHA-256, or the error.
Task<std::string> WgFetch(std::shared_ptr<WireGuard> a, constant::Metadata m, std::size_t n) {
  auto c = co_await a->DialContext(context::Context::Background(), m);
  if (!c) co_return "dial: " + c.error().Text();
  const std::string req = "GET /" + std::to_string(n) + " HTTP/1.0\r\nHost: x\r\n\r\n";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(req.data(), req.size())));
  if (!w) co_return "write: " + w.error().Text();
  std::string all;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    // HTTP/1.0 ends the body by closing the connection, so the loop reads until Read fails and
    // does not tell the end of the stream from an error. A body cut short is caught by its hash.
    if (!r) break;
    all.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  const auto head = all.find("\r\n\r\n");
  if (head == std::string::npos) co_return "no response";
  // The four bytes of the blank line are skipped, and only the body is hashed. The status line is
  // not looked at.
  co_return wgtest::Sha256Hex(std::string_view(all).substr(head + 4));
}

// One datagram through the adapter to the echo port, and its answer.
Task<std::string> WgEcho(std::shared_ptr<WireGuard> a, constant::Metadata m, std::string payload = "echo me") {
  auto pc = co_await a->ListenPacketContext(context::Context::Background(), m);
  if (!pc) co_return "listen: " + pc.error().Text();
  const net::Addr to{"udp", m.DstIP.String(), m.DstPort};
  for (int i = 0; i < 5; ++i) {
    auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to);
    if (!w) co_return "write: " + w.error().Text();
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(2));
    // Large enough for any UDP datagram, so an answer is not cut.
    std::vector<std::byte> buf(65536);
    auto r = co_await (*pc)->ReadFrom(buf);
    if (r) co_return std::string(reinterpret_cast<const char*>(buf.data()), r->size);
  }
  co_return "no answer";
}

// A null ip leaves the destination address unset, which makes the adapter resolve the host name
// itself. Giving both an ip and a host shows which of the two it follows.
constant::Metadata TcpTo(const char* ip, std::uint16_t port, std::string host = {}) {
  constant::Metadata m;
  if (ip != nullptr) m.DstIP = *netip::ParseAddr(ip);
  m.DstPort = port;
  m.Host = std::move(host);
  return m;
}

class WireGuardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the machine cannot run these tests, the reason is shown and the test body is skipped;
    // scope_ then stays null.
    if (auto why = wgtest::WhyNot(); !why.empty()) GTEST_SKIP() << why;
    scope_ = std::make_unique<wgtest::WgScope>();
    ASSERT_TRUE(scope_->Ok());
  }
  // Held by the fixture so that it outlasts the peers and servers, which are locals of the test
  // bodies and are destroyed before it.
  std::unique_ptr<wgtest::WgScope> scope_;
  WgResolverScope names_;
};

// One entry with both address families, a preshared key and keep-alives, checked for whole
// streams, echoed datagrams, fragmentation and idle traffic. The two sides need each other's
// public key: ours is made first and given to the peer, and then the entry takes the peer's port
// and key.
TEST_F(WireGuardGo, StreamsAndUdpWithPresharedKeyAndKeepalive) {
  wgtest::WgGoPeer peer("zwga1", "10.78.1.1/24", "fd78:1::1/64");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  zentra::testing::TempDir dir;
  // The wg tool reads a preshared key from a file and not from its command line.
  const std::string pskfile = dir.Write("psk", WgB64(kPsk) + "\n");
  const wg::Key priv = wg::NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(WgB64(wg::PublicKey(priv)), "10.78.1.2/32,fd78:1::2/128", "preshared-key " + pskfile));
  wgtest::TestServer srv("10.78.1.1", 18180);
  ASSERT_TRUE(srv.Ok());
  wgtest::TestServer srv6("fd78:1::1", 18190);
  ASSERT_TRUE(srv6.Ok());
  names_.r->Set("web.test", "10.78.1.1");

  auto a = WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(peer.Port()) +
                      "\nip: 10.78.1.2\nipv6: fd78:1::2\nudp: true\npersistent-keepalive: 2\nprivate-key: " +
                      WgB64(priv) + "\npublic-key: " + peer.PublicKey() + "\npre-shared-key: " + WgB64(kPsk) + "\n");
  ASSERT_TRUE(a) << a.error().Text();
  zentra::testing::IoLoop loop;
  EXPECT_EQ(loop.Run(WgFetch(*a, TcpTo("10.78.1.1", 18180), 6000000)), wgtest::BodyHash(6000000));
  EXPECT_EQ(loop.Run(WgFetch(*a, TcpTo("fd78:1::1", 18190), 3000000)), wgtest::BodyHash(3000000));
  // A host name without an IP goes through the resolver.
  EXPECT_EQ(loop.Run(WgFetch(*a, TcpTo(nullptr, 18180, "web.test"), 1000)), wgtest::BodyHash(1000));
  // The test server echoes datagrams two ports above its HTTP port: 18182 for 18180, and 18192 for
  // 18190.
  EXPECT_EQ(loop.Run(WgEcho(*a, UdpTo("10.78.1.1", 18182))), "echo me");
  EXPECT_EQ(loop.Run(WgEcho(*a, UdpTo("fd78:1::1", 18192))), "echo me");
  // Datagrams past the tunnel's MTU go in IP fragments and come back whole.
  std::string large(20000, '\0');
  // The letters run a, f, k and so on, stepping by 31 modulo 26, so each run of 26 bytes holds
  // every letter once and most misplaced fragments would change the result.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 31 % 26);
  // Compared inside EXPECT_TRUE so that a failure does not print 20000 characters twice.
  EXPECT_TRUE(loop.Run(WgEcho(*a, UdpTo("10.78.1.1", 18182), large)) == large);
  EXPECT_TRUE(loop.Run(WgEcho(*a, UdpTo("fd78:1::1", 18192), large)) == large);
  // Idle with keep-alives: the peer keeps receiving them. There an empty
  // transport message counts 32 bytes, more than any other message but less
  // than the smallest IP packet's.
  const auto received = [&] {
    const std::string t = peer.Show("transfer");
    const auto tab = t.find('\t');
    // The line is the peer's key, the bytes received and the bytes sent, with tabs between. The
    // number after the first tab is the received count, and atoll stops at the second tab. With no
    // tab there is no count, and -1 says so.
    return tab == std::string::npos ? -1 : std::atoll(t.c_str() + tab + 1);
  };
  long long last = received();
  ASSERT_GE(last, 0) << peer.Show("transfer");
  int keepalives = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Two keep-alives are enough. With an interval of 2 seconds they should arrive long before the
  // 30 second bound, which leaves room for a slow machine.
  while (keepalives < 2 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long long now = received();
    // A growth of 32 counts as one keep-alive and 64 as two, in case both fall between two polls.
    // Other growth, such as 148 for a handshake message, is ignored. The last value moves on in
    // either case, so remaining traffic of the downloads does not spoil later differences.
    if (now != last && (now - last) % 32 == 0 && now - last <= 64) keepalives += static_cast<int>((now - last) / 32);
    last = now;
  }
  EXPECT_GE(keepalives, 2) << "keep-alives the peer received within 30 s of idling";
  EXPECT_NE(peer.Show("latest-handshakes").find('\t'), std::string::npos);
  (void)(*a)->Close();
}

// The entry's server is the relay and not the peer, so the datagrams of both directions pass
// through the relay, which knows the reserved bytes and stands between the adapter and an ordinary
// WireGuard peer.
TEST_F(WireGuardGo, ReservedBytesThroughRelay) {
  wgtest::WgGoPeer peer("zwga2", "10.78.2.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const wg::Key priv = wg::NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(WgB64(wg::PublicKey(priv)), "10.78.2.2/32"));
  wgtest::TestServer srv("10.78.2.1", 18280);
  ASSERT_TRUE(srv.Ok());
  // The relay takes the bytes in hexadecimal: 0a0b0c is the entry's reserved list [10, 11, 12].
  // The two must be changed together.
  wgtest::Relay relay(peer.Port(), "0a0b0c", "");
  ASSERT_TRUE(relay.Ok());
  auto a = WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(relay.Port()) +
                      "\nip: 10.78.2.2\nreserved: [10, 11, 12]\nprivate-key: " + WgB64(priv) +
                      "\npublic-key: " + peer.PublicKey() + "\n");
  ASSERT_TRUE(a) << a.error().Text();
  zentra::testing::IoLoop loop;
  EXPECT_EQ(loop.Run(WgFetch(*a, TcpTo("10.78.2.1", 18280), 500000)), wgtest::BodyHash(500000));
  const auto st = relay.Stats();
  EXPECT_GT(st[0], 10);
  EXPECT_EQ(st[1], 0);
  (void)(*a)->Close();
}

TEST_F(WireGuardGo, AmneziaWGThroughRelay) {
  wgtest::WgGoPeer peer("zwga3", "10.78.3.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const wg::Key priv = wg::NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(WgB64(wg::PublicKey(priv)), "10.78.3.2/32"));
  wgtest::TestServer srv("10.78.3.1", 18380);
  ASSERT_TRUE(srv.Ok());
  // The list repeats the entry's s1 to s4 and then h1 to h4, in that order, and must agree with
  // the entry below. The junk settings and i1 are not in it, as they concern extra datagrams and
  // not the form of the WireGuard messages.
  wgtest::Relay relay(peer.Port(), "", "15,25,7,3,1234567,2345678,3456789,4567890");
  ASSERT_TRUE(relay.Ok());
  auto a = WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(relay.Port()) +
                      "\nip: 10.78.3.2\nprivate-key: " + WgB64(priv) + "\npublic-key: " + peer.PublicKey() +
                      "\namnezia-wg-option: {jc: 3, jmin: 40, jmax: 70, s1: 15, s2: 25, s3: 7, s4: 3, h1: '1234567', "
                      "h2: '2345678', h3: '3456789', h4: '4567890', i1: '<b 0xc0ffee><r 12>'}\n");
  ASSERT_TRUE(a) << a.error().Text();
  zentra::testing::IoLoop loop;
  EXPECT_EQ(loop.Run(WgFetch(*a, TcpTo("10.78.3.1", 18380), 800000)), wgtest::BodyHash(800000));
  const auto st = relay.Stats();
  EXPECT_GT(st[0], 10);
  EXPECT_GE(st[2], 4);  // i1 and three junk datagrams before the initiation
  (void)(*a)->Close();
}

TEST_F(WireGuardGo, RemoteDnsThroughTheTunnel) {
  if (zentra::testing::FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
  wgtest::WgGoPeer peer("zwga5", "10.78.5.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const wg::Key priv = wg::NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(WgB64(wg::PublicKey(priv)), "10.78.5.2/32"));
  wgtest::TestServer srv("10.78.5.1", 18580);
  ASSERT_TRUE(srv.Ok());
  // A name only the tunnel's nameserver knows.
  zentra::testing::Peer dnsmasq({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                 "--listen-address=10.78.5.1", "--port=53", "--address=/only.test/10.78.5.1",
                                 "--pid-file=", "--user=root"},
                                [] { return zentra::testing::Sh("ss -Huan 'sport = :53' | grep -q 10.78.5.1"); });
  ASSERT_TRUE(dnsmasq.Ready());
  // Has to come before the entry is made: with no resolver factory in place, remote-dns-resolve
  // fails at construction.
  dns::Install();
  auto a = WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(peer.Port()) +
                      "\nip: 10.78.5.2\nudp: true\nremote-dns-resolve: true\ndns: ['10.78.5.1']\nprivate-key: " +
                      WgB64(priv) + "\npublic-key: " + peer.PublicKey() + "\n");
  ASSERT_TRUE(a) << a.error().Text();
  zentra::testing::IoLoop loop;
  // Host name and a wrong IP: the host name wins, resolved through the tunnel.
  EXPECT_EQ(loop.Run(WgFetch(*a, TcpTo("10.78.5.99", 18580, "only.test"), 20000)), wgtest::BodyHash(20000));
  (void)(*a)->Close();
  // Dropped (as a reload drops it), the entry goes with its resolver.
  std::weak_ptr<WireGuard> gone = *a;
  // Overwriting the result drops the test's last owning pointer. The weak pointer can expire only
  // if the resolver does not own the adapter; since the adapter keeps the resolver, an owning
  // pointer back would form a cycle and neither would be freed.
  a = Fail(Error("dropped"));
  EXPECT_TRUE(gone.expired());
}

// Both downloads at once, each through its own adapter.
Task<std::vector<std::string>> WgFetchBoth(std::shared_ptr<WireGuard> a1, constant::Metadata m1,
                                           std::shared_ptr<WireGuard> a2, constant::Metadata m2, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  auto f1 = asio::co_spawn(ex, WgFetch(a1, m1, n), asio::use_awaitable);
  auto f2 = asio::co_spawn(ex, WgFetch(a2, m2, n), asio::use_awaitable);
  std::vector<std::string> out;
  out.push_back(co_await std::move(f1));
  out.push_back(co_await std::move(f2));
  co_return out;
}

// Two entries with the same tunnel address, each to its own peer: each
// stream leaves through its own entry's device and its answers come back to
// it alone. The peers' replies to the shared address are told apart by their
// source (policy routes).
TEST_F(WireGuardGo, TwoEntriesWithOneTunnelAddress) {
  wgtest::WgGoPeer p1("zwga7", "10.78.7.1/24");
  ASSERT_TRUE(p1.Ok()) << p1.Error();
  wgtest::WgGoPeer p2("zwga8", "10.78.8.1/24");
  ASSERT_TRUE(p2.Ok()) << p2.Error();
  const wg::Key k1 = wg::NewPrivateKey(), k2 = wg::NewPrivateKey();
  ASSERT_TRUE(p1.AddPeer(WgB64(wg::PublicKey(k1)), "10.78.9.2/32"));
  ASSERT_TRUE(p2.AddPeer(WgB64(wg::PublicKey(k2)), "10.78.9.2/32"));
  for (const char* n : {"7", "8"}) {
    const std::string dev = (*n == '7' ? p1 : p2).Name();
    ASSERT_TRUE(zentra::testing::Sh("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf." + dev + ".rp_filter=0"));
    ASSERT_TRUE(zentra::testing::Sh("ip route replace 10.78.9.2/32 dev " + dev + " table 10" + n));
    ASSERT_TRUE(zentra::testing::Sh("ip rule add from 10.78." + std::string(n) + ".1 table 10" + n));
  }
  wgtest::TestServer s1("10.78.7.1", 18780);
  ASSERT_TRUE(s1.Ok());
  wgtest::TestServer s2("10.78.8.1", 18880);
  ASSERT_TRUE(s2.Ok());
  const auto entry = [](const wgtest::WgGoPeer& p, const wg::Key& k) {
    return WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(p.Port()) +
                      "\nip: 10.78.9.2\nprivate-key: " + WgB64(k) + "\npublic-key: " + p.PublicKey() + "\n");
  };
  auto a1 = entry(p1, k1);
  auto a2 = entry(p2, k2);
  ASSERT_TRUE(a1 && a2);
  zentra::testing::IoLoop loop;
  const auto got = loop.Run(WgFetchBoth(*a1, TcpTo("10.78.7.1", 18780), *a2, TcpTo("10.78.8.1", 18880), 3000000));
  EXPECT_EQ(got[0], wgtest::BodyHash(3000000));
  EXPECT_EQ(got[1], wgtest::BodyHash(3000000));
  (void)(*a1)->Close();
  (void)(*a2)->Close();
  // Rules are not tied to a device, so they would stay behind and steer the traffic of later tests
  // in the same namespace.
  for (const char* n : {"7", "8"}) zentra::testing::Sh("ip rule del from 10.78." + std::string(n) + ".1 table 10" + n);
}

// `k` downloads of `n` bytes at once through one entry.
Task<std::vector<std::string>> WgFetchMany(std::shared_ptr<WireGuard> a, constant::Metadata m, std::size_t n, int k) {
  auto ex = co_await asio::this_coro::executor;
  // The decltype only names the type of the awaitable; its operand is not evaluated, so no
  // download comes from this line. WgFetch takes its arguments by value, and every download thus
  // has its own copy of the metadata and a share in the adapter.
  std::vector<decltype(asio::co_spawn(ex, WgFetch(a, m, n), asio::use_awaitable))> running;
  for (int i = 0; i < k; ++i) running.push_back(asio::co_spawn(ex, WgFetch(a, m, n), asio::use_awaitable));
  std::vector<std::string> out;
  for (auto& r : running) out.push_back(co_await std::move(r));
  co_return out;
}

// "workers": the device seals and opens on its own thread (0) or on that
// many of the engine's contexts. Four downloads at once arrive whole, and a
// datagram comes back, in every form.
TEST_F(WireGuardGo, WorkersCarryConcurrentDownloadsWhole) {
  wgtest::WgGoPeer peer("zwgaw", "10.78.12.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const wg::Key priv = wg::NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(WgB64(wg::PublicKey(priv)), "10.78.12.2/32"));
  wgtest::TestServer srv("10.78.12.1", 18980);
  ASSERT_TRUE(srv.Ok());
  constexpr std::size_t kSize = 1 << 20;
  zentra::testing::IoLoop loop;
  // Each form gets a fresh adapter with the same private key. The peer knows one endpoint per key
  // and follows the latest sender, so an adapter is closed before the next takes its place.
  for (int workers : {0, 1, 4}) {
    auto a = WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(peer.Port()) +
                        "\nip: 10.78.12.2\nudp: true\nworkers: " + std::to_string(workers) +
                        "\nprivate-key: " + WgB64(priv) + "\npublic-key: " + peer.PublicKey() + "\n");
    ASSERT_TRUE(a) << a.error().Text();
    const auto got = loop.Run(WgFetchMany(*a, TcpTo("10.78.12.1", 18980), kSize, 4));
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], wgtest::BodyHash(kSize)) << "workers " << workers << ", download " << i;
    EXPECT_EQ(loop.Run(WgEcho(*a, UdpTo("10.78.12.1", 18982))), "echo me") << "workers " << workers;
    (void)(*a)->Close();
  }
}

// Two peers: the device sends each peer's datagrams from one unconnected
// socket, opened through the outbound's dialer. Opening it crashed the
// engine (a freed temporary address).
TEST_F(WireGuardGo, TwoPeersOverOneSocket) {
  wgtest::WgGoPeer peer("zwga9", "10.78.10.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const wg::Key priv = wg::NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(WgB64(wg::PublicKey(priv)), "10.78.10.2/32"));
  wgtest::TestServer srv("10.78.10.1", 18980);
  ASSERT_TRUE(srv.Ok());
  // The second peer answers nothing: its endpoint is the discard port.
  auto a = WgFromYAML("name: wg\nip: 10.78.10.2\nprivate-key: " + WgB64(priv) + "\npeers:\n  - {server: 127.0.0.1, port: " +
                      std::to_string(peer.Port()) + ", public-key: " + peer.PublicKey() +
                      ", allowed-ips: ['10.78.10.0/24']}\n  - {server: 127.0.0.1, port: 9, public-key: " + WgB64(kPub2) +
                      ", allowed-ips: ['10.78.11.0/24']}\n");
  ASSERT_TRUE(a) << a.error().Text();
  zentra::testing::IoLoop loop;
  EXPECT_EQ(loop.Run(WgFetch(*a, TcpTo("10.78.10.1", 18980), 1000000)), wgtest::BodyHash(1000000));
  (void)(*a)->Close();
}

// "set=1" and the text on the device's control socket; its errno answer.
std::string WgUapiSet(const std::string& name, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string path = "/var/run/wireguard/" + name + ".sock";
  // The path is cut to the size of sun_path if it is longer, and is terminated in either case.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "no socket";
  }
  // A blank line ends a request on this socket. The text already ends in a newline, so one more
  // makes that blank line.
  const std::string msg = "set=1\n" + text + "\n";
  (void)::write(fd, msg.data(), msg.size());
  std::string out;
  char buf[256];
  for (;;) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The answer ends with a blank line too, while the device may keep the connection open for
    // another request. Waiting for the end of the stream could therefore block, and an answer
    // split over several reads is still put together.
    if (out.find("\n\n") != std::string::npos) break;
  }
  ::close(fd);
  return wgtest::Trim(out);
}

// Feeds the generated text to wireguard-go in place of the adapter's own device and reads the
// settings back, so an independent implementation judges the format. The adapter only makes text
// here; it dials nothing.
TEST_F(WireGuardGo, OurTextConfiguresWireguardGo) {
  wgtest::WgGoPeer peer("zwga4", "10.78.4.1/24");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  names_.r->Set("p1.test", "127.0.0.41");
  auto a = WgFromYAML(Entry("ip: 10.0.0.2\nipv6: fd00::2\npersistent-keepalive: 25\npeers:\n"
                            "  - {server: p1.test, port: 1001, public-key: " + WgB64(kPub1) + ", pre-shared-key: " +
                            WgB64(kPsk) + ", allowed-ips: ['10.1.0.0/16', 'fd01::/64']}\n"
                            "  - {server: '::1', port: 1002, public-key: " + WgB64(kPub2) +
                            ", allowed-ips: ['10.2.0.0/16']}\n"));
  ASSERT_TRUE(a) << a.error().Text();
  zentra::testing::IoLoop loop;
  auto text = loop.Run((*a)->genIpcConf(context::Context::Background(), false));
  ASSERT_TRUE(text);
  EXPECT_EQ(WgUapiSet(peer.Name(), *text), "errno=0");
  EXPECT_EQ(peer.Show("private-key"), WgB64(kPriv));
  const std::string dump = peer.Show("dump");
  // The fields of a dump line are separated by tabs: public key, preshared key, endpoint, allowed
  // addresses. Matching them as one string also shows that they belong to the same peer.
  EXPECT_NE(dump.find(WgB64(kPub1) + "\t" + WgB64(kPsk) + "\t127.0.0.41:1001\t10.1.0.0/16,fd01::/64"),
            std::string::npos)
      << dump;
  // A peer without a preshared key shows "(none)" in that field.
  EXPECT_NE(dump.find(WgB64(kPub2) + "\t(none)\t[::1]:1002\t10.2.0.0/16"), std::string::npos) << dump;
  // The keepalive is the last field of a peer's line, hence the newline right after 25.
  EXPECT_NE(dump.find("\t25\n"), std::string::npos) << dump;
  // The update-only text of a moved peer moves it there too.
  names_.r->Set("p1.test", "127.0.0.42");
  auto moved = loop.Run((*a)->genIpcConf(context::Context::Background(), true));
  ASSERT_TRUE(moved);
  EXPECT_EQ(WgUapiSet(peer.Name(), *moved), "errno=0");
  EXPECT_NE(peer.Show("endpoints").find("127.0.0.42:1001"), std::string::npos);
}

// A SOCKS5 UDP ASSOCIATE client: sends one datagram to <ip>:<port> through
// the proxy and prints the answer, or nothing after its tries. The datagram
// is <text>, or with "--dns <name>" a DNS query for the name's A record, and
// then it prints the first address of the answer.
constexpr const char* kSocksUdpScript = R"PY(
import socket, struct, sys
proxy, ip, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
dns = sys.argv[4] == '--dns'
if dns:
    q = struct.pack('>HHHHHH', 0x1234, 0x0100, 1, 0, 0, 0)
    q += b''.join(bytes([len(l)]) + l.encode() for l in sys.argv[5].split('.')) + b'\x00' + struct.pack('>HH', 1, 1)
else:
    q = sys.argv[4].encode()
c = socket.create_connection(('127.0.0.1', proxy), timeout=5)
c.sendall(b'\x05\x01\x00'); assert c.recv(2) == b'\x05\x00'
c.sendall(b'\x05\x03\x00\x01' + bytes(4) + bytes(2))
r = c.recv(10); assert r[1] == 0
relay = (socket.inet_ntoa(r[4:8]) if r[4:8] != bytes(4) else '127.0.0.1', struct.unpack('>H', r[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(2)
for _ in range(5):
    u.sendto(b'\x00\x00\x00\x01' + socket.inet_aton(ip) + struct.pack('>H', port) + q, relay)
    try:
        d, _ = u.recvfrom(65535)
    except socket.timeout:
        continue
    d = d[10:]
    if not dns:
        print(d.decode(), end='')
    elif struct.unpack('>H', d[6:8])[0] > 0:
        print(socket.inet_ntoa(d[-4:]), end='')
    break
)PY";

// The engine's own path: the mixed port, the process's tunnel in global mode
// and the adapter as its GLOBAL proxy. curl's downloads and an upload arrive
// whole over IPv4 and IPv6, and SOCKS5 UDP reaches an echo port and dnsmasq.
TEST_F(WireGuardGo, CurlThroughTheMixedPortAndTheTunnel) {
  wgtest::WgGoPeer peer("zwga6", "10.78.6.1/24", "fd78:6::1/64");
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  const wg::Key priv = wg::NewPrivateKey();
  ASSERT_TRUE(peer.AddPeer(WgB64(wg::PublicKey(priv)), "10.78.6.2/32,fd78:6::2/128"));
  wgtest::TestServer srv("10.78.6.1", 18680);
  ASSERT_TRUE(srv.Ok());
  wgtest::TestServer srv6("fd78:6::1", 18690);
  ASSERT_TRUE(srv6.Ok());
  // Without dnsmasq only the DNS query at the end is left out; the rest of the test still runs.
  const bool have_dnsmasq = !zentra::testing::FindProgram("dnsmasq").empty();
  std::unique_ptr<zentra::testing::Peer> dnsmasq;
  if (have_dnsmasq) {
    dnsmasq = std::make_unique<zentra::testing::Peer>(
        std::vector<std::string>{"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                 "--listen-address=10.78.6.1", "--port=53", "--address=/behind.test/10.78.6.77",
                                 "--pid-file=", "--user=root"},
        [] { return zentra::testing::Sh("ss -Huan 'sport = :53' | grep -q 10.78.6.1"); });
    ASSERT_TRUE(dnsmasq->Ready());
  }
  names_.r->Set("web6.test", "10.78.6.1");
  auto a = WgFromYAML("name: wg\nserver: 127.0.0.1\nport: " + std::to_string(peer.Port()) +
                      "\nip: 10.78.6.2\nipv6: fd78:6::2\nudp: true\nprivate-key: " + WgB64(priv) +
                      "\npublic-key: " + peer.PublicKey() + "\n");
  ASSERT_TRUE(a) << a.error().Text();
  // The proxy table, the mode and the running state are process-wide, and they are set before the
  // port opens so that the first connection already finds the adapter as its proxy.
  tunnel::UpdateProxies(tunnel::ProxyTable{{"GLOBAL", std::make_shared<tunnel::TestProxy>(*a, "GLOBAL")}});
  tunnel::SetMode(tunnel::TunnelMode::Global);
  tunnel::OnRunning();
  const auto port = zentra::testing::FreePort();
  ASSERT_TRUE(listener::ReCreateMixed(port, tunnel::Instance()));
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  const auto sha = [](const std::string& args) {
    // With -f an HTTP error prints nothing, so the hash is that of empty input and the comparison
    // fails; -m 30 keeps a stuck transfer from hanging the test.
    return wgtest::Trim(zentra::testing::Shell("curl -s -f -m 30 " + args + " | sha256sum | cut -d' ' -f1"));
  };
  // The options cover different ways in: --socks5-hostname leaves the name to the engine, --socks5
  // hands it an address, -x sends a plain HTTP proxy request, and -p makes curl use CONNECT. With
  // -g the brackets of the IPv6 address are taken literally and not as a URL range.
  EXPECT_EQ(sha("--socks5-hostname " + proxy + " http://web6.test:18680/4000000"), wgtest::BodyHash(4000000));
  EXPECT_EQ(sha("--socks5 " + proxy + " http://10.78.6.1:18680/1000000"), wgtest::BodyHash(1000000));
  EXPECT_EQ(sha("-x http://" + proxy + " http://10.78.6.1:18680/2500000"), wgtest::BodyHash(2500000));
  EXPECT_EQ(sha("-p -x http://" + proxy + " http://web6.test:18680/300000"), wgtest::BodyHash(300000));
  EXPECT_EQ(sha("-g -x http://" + proxy + " 'http://[fd78:6::1]:18690/3000000'"), wgtest::BodyHash(3000000));

  // An upload: the server answers the SHA-256 of what it got.
  zentra::testing::TempDir dir;
  std::string up(3000000, '\0');
  // Multiplying and shifting gives bytes without a short period: the first three are 0, 187 and
  // 119. A block that is lost, repeated or out of place would therefore change the hash.
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string file = dir.Write("up.bin", up);
  const std::string want = wgtest::Sha256Hex(up);
  // The --data-binary option sends the file as it is, where plain -d would strip line breaks and
  // change the hash.
  EXPECT_EQ(zentra::testing::Shell("curl -s -f -m 30 --data-binary @" + file + " --socks5-hostname " + proxy +
                                   " http://web6.test:18680/"),
            want);
  EXPECT_EQ(zentra::testing::Shell("curl -s -f -m 30 --data-binary @" + file + " -g -x http://" + proxy +
                                   " 'http://[fd78:6::1]:18690/'"),
            want);

  const std::string script = dir.Write("udp.py", kSocksUdpScript);
  // A command prefix with the proxy port and the target address; the callers add the target port
  // and then the text or the DNS query.
  const std::string udp = wgtest::Python() + " " + script + " " + std::to_string(port) + " 10.78.6.1 ";
  EXPECT_EQ(zentra::testing::Shell(udp + "18682 'through the port'"), "through the port");
  if (have_dnsmasq) {
    EXPECT_EQ(zentra::testing::Shell(udp + "53 --dns behind.test"), "10.78.6.77");
  }
  // Taken down from the outside in: first the listener, so that no new connection comes, then the
  // tunnel, then the table that shares ownership of the adapter, and last the adapter itself. All
  // but the adapter are process-wide and would otherwise carry over into later tests.
  listener::StopListener();
  tunnel::OnSuspend();
  tunnel::UpdateProxies(tunnel::ProxyTable{});
  (void)(*a)->Close();
}

}  // namespace
}  // namespace zentra::adapter::outbound
