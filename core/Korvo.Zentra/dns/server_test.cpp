// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The local DNS server on a loopback port, asked with kdig over UDP and TCP,
// with dnsmasq as its upstream.

#include "dns/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "common/net/socket/loopback.h"
#include "common/strings/strings.h"
#include "config/parser.h"
#include "dns/dns_testing.h"
#include "dns/hosts.h"
#include "dns/install.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/reject.h"
#include "common/net/deadline/pipe.h"
#include "rules/parser.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"
#include "tunnel/routing.h"
#include "tunnel/test_proxy.h"
#include "tunnel/tunnel.h"
#include "dns/slots.h"

namespace zentra::dns {
namespace {

using namespace std::chrono_literals;
using common::netip::Addr;

// Checks what real clients get from the DNS server in its modes: fake addresses, static hosts,
// recorded real answers, refusals of bad messages, and a connection to a fake address that is
// routed by name. Start builds resolvers, enhancer and hosts for a test and points the
// process-wide server at a free port; Ask then runs kdig and turns its text into comparable lines.
// One dnsmasq serves the whole suite, so its query counts add up over the tests. Server and slots
// are shared by the process, so the tests have to run one after the other.
Addr A(const char* s) { return *common::netip::ParseAddr(s); }

// kdig's answer section as "ttl type data" lines, and its flags line.
struct Dig {
  std::vector<std::string> answers;
  std::string flags, status;
};

Dig Ask(std::uint16_t port, const std::string& name, const std::string& type, const std::string& extra = "") {
  // One try of three seconds, so a silent server gives an empty Dig instead of a hang. `extra`
  // stands after the defaults so that it can override them, as "+time=1" does.
  const std::string out = dnstest::Run(std::string(dnstest::kKdig) + " @127.0.0.1 -p " + std::to_string(port) + " +time=3 +retry=0 " +
                                       extra + " " + name + " " + type + " 2>&1");
  Dig d;
  std::istringstream in(out);
  std::string line;
  bool answer = false;
  while (std::getline(in, line)) {
    // The text starts at index 10, after ";; Flags:" and a space, and runs to the next semicolon:
    // ";; Flags: qr aa rd ra; QUERY: 1" gives "qr aa rd ra".
    if (line.starts_with(";; Flags:")) d.flags = line.substr(10, line.find(';', 10) - 10);
    // The 8 skipped characters are "status: " itself; "status: NOERROR; id: 1" gives "NOERROR".
    if (auto s = line.find("status: "); s != std::string::npos) d.status = line.substr(s + 8, line.find(';', s) - s - 8);
    if (line == ";; ANSWER SECTION:") {
      answer = true;
      continue;
    }
    // An empty line or the next ";;" heading ends the section; without this the lines of later
    // sections would count as answers.
    if (answer && (line.empty() || line.starts_with(";;"))) answer = false;
    if (!answer) continue;
    std::istringstream f(line);
    std::string owner, ttl, cls, t, data, rest;
    f >> owner >> ttl >> cls >> t;
    std::getline(f, rest);
    data = std::string(common::strings::Trim(rest));
    d.answers.push_back(ttl + " " + t + " " + data);
  }
  return d;
}

config::NameServer ServerNS(const std::string& addr) {
  config::NameServer ns;
  ns.Addr = addr;
  return ns;
}

// A plain text suffix without regard to label borders: "lan.test" matches skip.lan.test and would
// match wlan.test as well.
class Suffix final : public config::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view host) const override { return host.ends_with(s_); }
  std::string Describe() const override { return s_; }

 private:
  std::string s_;
};

// The upstream is shared by the suite, while resolvers, enhancer and hosts are new with each
// Start, so fake addresses count from the beginning of the pool in each test.
class LocalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(dnstest::HaveProgram(dnstest::kDnsmasq)) << "dnsmasq is missing (scripts/install-deps.sh)";
    ASSERT_TRUE(dnstest::HaveProgram(dnstest::kKdig)) << "kdig is missing (knot-dnsutils)";
    // The names have their parts: real.test has an address of both families, skip.lan.test falls
    // under the pool's filter, target.test is where the hosts alias leads, and echo.test points at
    // loopback so that it can be dialled. The local TTL of 300 is the 300 in the expected answers.
    upstream_ = new dnstest::Dnsmasq({"--host-record=real.test,127.3.0.1,fd00::31", "--host-record=skip.lan.test,127.3.0.2",
                                      "--host-record=target.test,127.3.0.3", "--txt-record=a.test,hello",
                                      "--host-record=key-offset-fake-ip,127.3.0.4", "--host-record=echo.test,127.0.0.1",
                                      "--local-ttl=300"});
    ASSERT_TRUE(upstream_->Ready()) << "dnsmasq did not start";
  }
  static void TearDownTestSuite() {
    // The server is stopped before the dnsmasq that its resolver asks goes away.
    ReCreateServer("", nullptr, nullptr, nullptr);
    delete upstream_;
    upstream_ = nullptr;
  }

  // Starts the server on a free port in `mode`; returns the port.
  std::uint16_t Start(constant::DNSMode mode, bool ipv6 = true) {
    config::DNS c;
    c.Enable = true;
    c.IPv6 = ipv6;
    c.EnhancedMode = mode;
    c.NameServer = {ServerNS(upstream_->Addr())};
    if (mode == constant::DNSMode::DNSFakeIP) {
      // With the blacklist filter the names under lan.test are kept out of the pool and get their
      // real answers.
      config::FakeIPPoolOptions o{*common::netip::ParsePrefix("198.18.0.1/16"), 1000, {std::make_shared<Suffix>("lan.test")},
                                  constant::FilterMode::FilterBlackList, false};
      auto pool = NewFakeIPPool(o);
      EXPECT_TRUE(pool.has_value());
      c.FakeIPRange = *pool;
    }
    resolvers_ = NewResolver(c);
    enhancer_ = NewEnhancer(c);
    // Three kinds of entry: h.test has addresses of both families, six.test has IPv6 alone, and
    // alias.test has no address but another name.
    auto tree = std::make_shared<config::HostTree>();
    (void)tree->Insert("h.test", config::HostValue{{A("127.9.9.1"), A("127.9.9.2"), A("fd00::9")}, {}});
    (void)tree->Insert("six.test", config::HostValue{{A("fd00::6")}, {}});
    (void)tree->Insert("alias.test", config::HostValue{{}, "target.test"});
    hosts_ = NewHosts(tree);
    const std::uint16_t port = dnstest::FreePort();
    // A free port is a new address, so this closes the sockets of the test before and opens new
    // ones. The wait that follows drops its result: a server that did not come up shows in the
    // expectations of the test.
    ReCreateServer("127.0.0.1:" + std::to_string(port), resolvers_->Main, hosts_, enhancer_);
    (void)zentra::testing::WaitUntil([&] { return dnstest::CanConnect(port); }, zentra::testing::kWaitTimeout, 10ms);
    return port;
  }

  static dnstest::Dnsmasq* upstream_;
  // Kept as members because the tests look up recorded names through the enhancer and build
  // further chains from the same parts.
  ResolversPtr resolvers_;
  EnhancerPtr enhancer_;
  component::resolver::HostsPtr hosts_;
};
dnstest::Dnsmasq* LocalServerTest::upstream_ = nullptr;

TEST_F(LocalServerTest, FakeIPAnswersOverUDPAndTCP) {
  const auto port = Start(constant::DNSMode::DNSFakeIP);
  for (const std::string tcp : {"", "+tcp"}) {
    SCOPED_TRACE(tcp.empty() ? "udp" : "tcp");
    // A different name in each pass, so that the TCP pass draws a new address instead of being
    // given the one from the UDP pass.
    auto first = Ask(port, tcp.empty() ? "a.test" : "b.test", "A", tcp);
    ASSERT_EQ(first.answers.size(), 1u);
    EXPECT_EQ(first.status, "NOERROR");
    // The server marks its own replies authoritative, which kdig shows as "aa".
    EXPECT_NE(first.flags.find("aa"), std::string::npos) << first.flags;
    // The pool hands out addresses in order: a.test gets .4, b.test gets .5. The leading 1 is the
    // TTL of fake answers.
    EXPECT_EQ(first.answers[0], tcp.empty() ? "1 A 198.18.0.4" : "1 A 198.18.0.5");
    // The same name keeps its address, in any letter case.
    EXPECT_EQ(Ask(port, "A.Test", "A", tcp).answers, std::vector<std::string>{"1 A 198.18.0.4"});
    // No record, but a success: the client learns that it should use the A answer, and no real
    // address gets past the pool.
    for (const char* type : {"AAAA", "HTTPS", "SVCB"}) {
      auto empty = Ask(port, "a.test", type, tcp);
      EXPECT_EQ(empty.status, "NOERROR") << type;
      EXPECT_TRUE(empty.answers.empty()) << type;
    }
  }
  // TXT goes to the upstream; a filtered name gets its real address, which
  // then maps back to the name.
  EXPECT_EQ(Ask(port, "a.test", "TXT").answers, std::vector<std::string>{"300 TXT \"hello\""});
  EXPECT_EQ(Ask(port, "skip.lan.test", "A").answers, std::vector<std::string>{"300 A 127.3.0.2"});
  EXPECT_EQ(upstream_->Queries("A", "a.test"), 0);  // no nameserver was asked for a fake answer
  // The way back, from fake address to name, which the tunnel depends on.
  EXPECT_EQ(enhancer_->FindHostByIP(A("198.18.0.5")), "b.test");
  // A name equal to the pool's cursor key gets a normal answer.
  EXPECT_EQ(Ask(port, "key-offset-fake-ip", "A").answers, std::vector<std::string>{"300 A 127.3.0.4"});
  // The next address after .5 is .6, so neither the filtered name nor the cursor name used one up.
  EXPECT_EQ(Ask(port, "c.test", "A").answers, std::vector<std::string>{"1 A 198.18.0.6"});
}

TEST_F(LocalServerTest, HostsAnswerFirst) {
  const auto port = Start(constant::DNSMode::DNSFakeIP);
  // Fake-IP mode is on and the real addresses still come back, which shows that the hosts stage
  // stands in front of the pool. The IPv6 entry is missing from the A answer, and the TTL is that
  // of hosts records.
  EXPECT_EQ(Ask(port, "h.test", "A").answers, (std::vector<std::string>{"10 A 127.9.9.1", "10 A 127.9.9.2"}));
  // IPv4 entries come in their mapped form beside the true IPv6 one.
  EXPECT_EQ(Ask(port, "h.test", "AAAA", "+tcp").answers,
            (std::vector<std::string>{"10 AAAA ::ffff:127.9.9.1", "10 AAAA ::ffff:127.9.9.2", "10 AAAA fd00::9"}));
  // The hosts stage records loopback addresses too. The entry lives 10 s, so the lookup has to
  // follow the answer closely.
  EXPECT_EQ(enhancer_->FindHostByIP(A("127.9.9.2")), "h.test");
  // The name has an entry, but none of this family: an empty success, not a fake address.
  auto v6only = Ask(port, "six.test", "A");
  EXPECT_EQ(v6only.status, "NOERROR");
  EXPECT_TRUE(v6only.answers.empty());
  EXPECT_EQ(Ask(port, "alias.test", "CNAME").answers, std::vector<std::string>{"10 CNAME target.test."});
}

TEST_F(LocalServerTest, NormalModeAliasIsAnsweredUnderACname) {
  const auto port = Start(constant::DNSMode::DNSNormal, false);
  // Two sources in one answer: the CNAME with TTL 10 comes from the hosts stage, the address with
  // TTL 300 from dnsmasq, which was asked for target.test.
  EXPECT_EQ(Ask(port, "alias.test", "A").answers,
            (std::vector<std::string>{"10 CNAME target.test.", "300 A 127.3.0.3"}));
  EXPECT_EQ(Ask(port, "real.test", "A", "+tcp").answers, std::vector<std::string>{"300 A 127.3.0.1"});
  // IPv6 off: an empty answer without asking the upstream.
  const int before = upstream_->Queries("AAAA", "real.test");
  // Counted before and after, because the upstream is shared and other tests may have asked for
  // the same name and type.
  auto aaaa = Ask(port, "real.test", "AAAA");
  EXPECT_EQ(aaaa.status, "NOERROR");
  EXPECT_TRUE(aaaa.answers.empty());
  EXPECT_EQ(upstream_->Queries("AAAA", "real.test"), before);
  EXPECT_FALSE(enhancer_->FindHostByIP(A("127.3.0.1")));  // normal mode keeps no mapping
}

TEST_F(LocalServerTest, RedirHostRecordsRealAnswers) {
  const auto port = Start(constant::DNSMode::DNSMapping);
  EXPECT_EQ(Ask(port, "real.test", "A").answers, std::vector<std::string>{"300 A 127.3.0.1"});
  // This mode has no pool, so an address that would be fake in another test is an ordinary one
  // here.
  EXPECT_FALSE(enhancer_->IsFakeIP(A("198.18.0.4")));
  // Loopback addresses are not global unicast: nothing recorded for them.
  EXPECT_FALSE(enhancer_->FindHostByIP(A("127.3.0.1")));
  // A unique local address counts as global unicast, so this answer is recorded, in contrast to
  // the loopback one above.
  EXPECT_EQ(Ask(port, "real.test", "AAAA").answers, std::vector<std::string>{"300 AAAA fd00::31"});
  EXPECT_EQ(enhancer_->FindHostByIP(A("fd00::31")), "real.test");
}

// Raw sockets for what kdig cannot send.
TEST_F(LocalServerTest, BadMessagesAndOversizedStreams) {
  const auto port = Start(constant::DNSMode::DNSFakeIP);
  // A query without a question: a server failure.
  int u = dnstest::LoopbackSocket(SOCK_DGRAM, port);
  msg::Msg empty;
  // A marked id, to see that even a failure reply carries the id of its query.
  empty.Hdr.Id = 777;
  auto wire = *msg::Pack(empty);
  ::send(u, wire.data(), wire.size(), 0);
  std::uint8_t buf[512];
  const ssize_t n = ::recv(u, buf, sizeof buf, 0);
  ::close(u);
  ASSERT_GT(n, 0);
  auto reply = msg::Unpack(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Hdr.Id, 777);
  // The message parses, so it is not dropped like garbage; HandlerWithContext refuses it for its
  // missing question, and the client sees that as a server failure.
  EXPECT_EQ(reply->Hdr.Rcode, msg::RcodeServerFailure);

  // A TCP length beyond the bound closes that connection; another one and
  // UDP keep working.
  int big = dnstest::LoopbackSocket(SOCK_STREAM, port);
  // Opened before the bad length is sent, so that it shows whether a connection already open
  // survives.
  int other = dnstest::LoopbackSocket(SOCK_STREAM, port);
  // Read as a big-endian length this is 0xfff0, or 65520 bytes. No body follows, so the server has
  // to decide by the length alone.
  const std::uint8_t prefix[2] = {0xff, 0xf0};
  ::send(big, prefix, 2, 0);
  char c;
  EXPECT_EQ(::recv(big, &c, 1, 0), 0);  // orderly close, no answer
  ::close(big);
  msg::Msg q;
  q.SetQuestion("d.test", msg::TypeA);
  auto qw = *msg::Pack(q);
  // DNS over TCP puts a two-byte big-endian length in front of the message. This query has 24
  // bytes (12 of header, 8 of name, 4 of type and class), so the prefix is 0, 24.
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(qw.size() >> 8), static_cast<std::uint8_t>(qw.size())};
  framed.insert(framed.end(), qw.begin(), qw.end());
  ::send(other, framed.data(), framed.size(), 0);
  std::uint8_t rbuf[1024];
  const ssize_t got = ::recv(other, rbuf, sizeof rbuf, 0);
  ::close(other);
  ASSERT_GT(got, 2);
  // The first two bytes are the length prefix of the reply and are skipped.
  auto a = msg::Unpack(std::span<const std::uint8_t>(rbuf + 2, static_cast<std::size_t>(got - 2)));
  ASSERT_TRUE(a);
  EXPECT_EQ(MsgToIP(*a), std::vector<Addr>{A("198.18.0.4")});
  // kdig over UDP gets the address that the raw TCP client was given: both transports use one
  // chain and one pool.
  EXPECT_EQ(Ask(port, "d.test", "A").answers, std::vector<std::string>{"1 A 198.18.0.4"});
}

TEST_F(LocalServerTest, ReCreateKeepsOrDropsTheSockets) {
  const auto port = Start(constant::DNSMode::DNSFakeIP);
  const auto before = ServerAddresses();
  // The port was chosen beforehand, so the bound addresses have to equal the text that was passed
  // in.
  EXPECT_EQ(before.first, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(before.second, "127.0.0.1:" + std::to_string(port));
  // Same address: the sockets stay, the chain is new (normal mode now).
  config::DNS c;
  c.Enable = true;
  c.NameServer = {ServerNS(upstream_->Addr())};
  auto rs = NewResolver(c);
  // The address text is the same and a resolver is given, the two conditions for a swap without
  // new sockets.
  ReCreateServer("127.0.0.1:" + std::to_string(port), rs->Main, nullptr, NewEnhancer(c));
  EXPECT_EQ(ServerAddresses(), before);
  // Under the old chain this name would have got a fake address; the real one shows that the new
  // chain is in use.
  EXPECT_EQ(Ask(port, "real.test", "A").answers, std::vector<std::string>{"300 A 127.3.0.1"});
  // Another address: both listeners move, the old port is let go at once.
  const auto moved = dnstest::FreePort();
  // The resolver is the one used before, so its cache moves along to the new address.
  ReCreateServer("127.0.0.1:" + std::to_string(moved), rs->Main, nullptr, NewEnhancer(c));
  EXPECT_EQ(ServerAddresses().first, "127.0.0.1:" + std::to_string(moved));
  auto answered = Ask(moved, "real.test", "A", "+tcp").answers;  // from the cache: the TTL runs down
  ASSERT_EQ(answered.size(), 1u);
  // Just the end of the line is compared, since the TTL in front depends on how long the entry has
  // been in the cache.
  EXPECT_TRUE(answered[0].ends_with(" A 127.3.0.1")) << answered[0];
  // Nobody should answer on the old port, so the wait is cut to one second.
  EXPECT_TRUE(Ask(port, "real.test", "A", "+time=1").answers.empty());
  // Port 0 or no port: no server.
  ReCreateServer("127.0.0.1:0", rs->Main, nullptr, nullptr);
  EXPECT_EQ(ServerAddresses(), (std::pair<std::string, std::string>{}));
  // Without a port the address does not split, and the server that ran before is already stopped
  // by then.
  ReCreateServer("127.0.0.1", rs->Main, nullptr, nullptr);
  EXPECT_EQ(ServerAddresses(), (std::pair<std::string, std::string>{}));
  // Retried until the timeout, because the close of the TCP listener may take a moment to show.
  EXPECT_TRUE(
      zentra::testing::WaitUntil([&] { return !dnstest::CanConnect(moved); }, zentra::testing::kWaitTimeout, 10ms));
}

// In-process: the chain answers without the sockets, and a connection to a
// fake address is turned back into its host name before the rules.
TEST_F(LocalServerTest, TunnelSeesTheHostOfAFakeAddress) {
  (void)Start(constant::DNSMode::DNSFakeIP);
  // Built from the same enhancer as the network server, so both share one pool and a fake address
  // given here is known to the tunnel.
  LocalServer local(NewHandler(resolvers_->Main, hosts_, enhancer_));
  // Starts as a failure, so a task that ends before the assignment cannot pass for an answer.
  Result<Msg> r = Fail(Error("unset"));
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 5s);
    Msg q;
    q.SetQuestion("www.example.test", msg::TypeA);
    r = co_await local.ServeMsg(ctx, q);
    cancel();
  });
  ASSERT_TRUE(r);
  const auto ips = MsgToIP(*r);
  ASSERT_EQ(ips.size(), 1u);

  Install();  // the tunnel asks the enhancer through the DNS slots
  // The slot is process-wide; the old value is put back at the end so that later tests do not see
  // this enhancer.
  auto prev = EnhancerSlot.Load();
  EnhancerSlot.Store(enhancer_);
  // Filled as for a connection of which nothing but address and port is known; the host has to
  // come from the pool.
  constant::Metadata m;
  m.DstIP = ips[0];
  m.DstPort = 443;
  ASSERT_TRUE(tunnel::PreHandleMetadata(m));
  EXPECT_EQ(m.Host, "www.example.test");
  EXPECT_FALSE(m.DstIP.IsValid());  // dialled by name
  EXPECT_EQ(m.DNSMode, constant::DNSMode::DNSFakeIP);
  // Inside the pool's range but never handed out in this test. There is no name to dial and the
  // address itself leads nowhere, so the tunnel has to refuse it.
  constant::Metadata missing;
  missing.DstIP = A("198.18.3.3");
  auto err = tunnel::PreHandleMetadata(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "fake DNS record 198.18.3.3 missing");
  EnhancerSlot.Store(prev);
}


// Hands a connection to `ip`:`port` to the tunnel, writes `hello` and reads
// what comes back.
Task<std::string> Through(Addr ip, std::uint16_t port, std::string hello) {
  auto m = std::make_shared<constant::Metadata>();
  m->SrcIP = A("127.0.0.1");
  m->SrcPort = 40000;
  m->DstIP = ip;
  m->DstPort = port;
  auto ex = co_await asio::this_coro::executor;
  // An in-memory connection: the tunnel takes one end as if a client had connected, and the test
  // talks on the other.
  auto [client, inbound] = common::net::deadline::Pipe(ex);
  asio::co_spawn(ex, tunnel::Instance().HandleTCPConn(std::move(inbound), std::move(m)), asio::detached);
  // A view into `hello`, which is a by-value parameter and so lives in this frame until the write
  // is done.
  auto bytes = std::as_bytes(std::span(hello));
  (void)co_await client->Write(bytes);
  std::string got;
  std::array<std::byte, 64> buf;
  (void)client->SetReadDeadline(common::net::Clock::now() + 5s);
  // Reads until as much has come back as was sent, since an echo may arrive in pieces. An error,
  // the end of the stream or the 5 s deadline ends the loop early, and the shorter string fails
  // the comparison.
  while (got.size() < hello.size()) {
    auto r = co_await client->Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)client->Close();
  co_return got;
}

// Serves a single connection. The listener is a reference, so the caller has to keep it alive
// until this detached coroutine is past Accept.
Task<void> EchoOnce(common::net::socket::TcpListener& l) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  std::array<std::byte, 64> buf;
  while (true) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
    const std::span<const std::byte> chunk(buf.data(), *r);
    if (!co_await (*c)->Write(chunk)) break;
  }
  (void)(*c)->Close();
}

// The whole road: the fake address a client got is turned back into its
// name before the rules, so a DOMAIN-SUFFIX rule picks the proxy (anything
// else is rejected), and DIRECT dials the name through the resolver.
TEST_F(LocalServerTest, ConnectionToAFakeAddressIsRoutedByName) {
  const auto port = Start(constant::DNSMode::DNSFakeIP);
  Install();
  auto fake = Ask(port, "echo.test", "A").answers;
  ASSERT_EQ(fake.size(), 1u);
  const Addr ip = A(fake[0].substr(fake[0].rfind(' ') + 1).c_str());
  ASSERT_TRUE(enhancer_->IsFakeIP(ip));

  auto prev_enhancer = EnhancerSlot.Load();
  auto prev_main = component::resolver::MainResolverSlot.Load();
  // Three slots for two needs: the enhancer turns the address back into a name, and the resolvers
  // turn the name into a real address for dialling. The resolvers ask dnsmasq directly and not the
  // server's chain, so the dial does not get the fake address again.
  EnhancerSlot.Store(enhancer_);
  component::resolver::MainResolverSlot.Store(resolvers_);
  component::resolver::ProxyServerResolverSlot.Store(resolvers_);
  tunnel::ProxyTable proxies{{"DIRECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewDirect())},
                             {"REJECT", std::make_shared<tunnel::TestProxy>(adapter::outbound::NewReject())}};
  tunnel::UpdateProxies(std::move(proxies));
  auto by_name = rules::ParseRule("DOMAIN-SUFFIX", "echo.test", "DIRECT", {}, nullptr);
  // Stands last and takes whatever the name rule did not. If the tunnel matched by address, the
  // connection would end here and nothing would be echoed.
  auto rest = rules::ParseRule("MATCH", "", "REJECT", {}, nullptr);
  ASSERT_TRUE(by_name && rest);
  tunnel::UpdateRules({*by_name, *rest}, {}, {});
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::OnRunning();
  // Set up before the connection is made, because the rule decision is logged while it is being
  // handled.
  zentra::testing::LogCapture logs;
  std::string echoed;
  std::uint16_t echo_port = 0;
  common::net::socket::RunTask([&](asio::any_io_executor ex) -> Task<void> {
    // Port 0 lets the kernel choose; the real port is read back below and used for the connection
    // to the fake address.
    const common::net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = common::net::socket::TcpListener::Listen(ex, any);
    if (!l) co_return;
    echo_port = l->LocalAddr().port;
    asio::co_spawn(ex, EchoOnce(*l), asio::detached);
    echoed = co_await Through(ip, echo_port, "ping");
    l->Close();
    // Gives the detached coroutines time to finish before this frame, and the listener in it, goes
    // away.
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(kAwait);
  });
  tunnel::OnSuspend();
  // The process-wide slots are put back so that a later test does not resolve through the objects
  // of this one.
  EnhancerSlot.Store(prev_enhancer);
  component::resolver::MainResolverSlot.Store(prev_main);
  component::resolver::ProxyServerResolverSlot.Store(nullptr);
  EXPECT_EQ(echoed, "ping");
  // The echo shows that the bytes went through; this line shows why: the tunnel saw the name, the
  // suffix rule matched it and DIRECT was chosen.
  EXPECT_TRUE(logs.Has("--> echo.test:" + std::to_string(echo_port) + " match DomainSuffix(echo.test) using DIRECT"))
      << logs.All();
}

}  // namespace
}  // namespace zentra::dns
