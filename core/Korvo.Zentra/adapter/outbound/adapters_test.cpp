// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/outbound/anytls.h"
#include "adapter/outbound/autoclose.h"
#include "adapter/outbound/conn.h"
#include "adapter/outbound/direct.h"
#include "adapter/outbound/mieru.h"
#include "adapter/outbound/reject.h"
#include "common/buf/buffer.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "component/resolver/resolver.h"

namespace zentra::adapter::outbound {
namespace {

using common::net::socket::RunTask;

TEST(Base, AddrJsonAndDefaults) {
  // An IPv6 host gets brackets so that its own colons cannot be confused with the one before the
  // port; an IPv4 host is joined as it is.
  EXPECT_EQ(JoinServerAddr("2001:db8::1", 8443), "[2001:db8::1]:8443");
  EXPECT_EQ(JoinServerAddr("1.2.3.4", 80), "1.2.3.4:80");
  Base http(BaseOption::Of("h", constant::AdapterType::Http, false, "1.2.3.4:80"));
  // Serialised twice on purpose: the id must belong to the adapter and stay the same, not be made
  // anew for each call.
  auto j1 = http.MarshalJSON();
  auto j2 = http.MarshalJSON();
  ASSERT_TRUE(j1 && j2);
  EXPECT_EQ(*j1, *j2);
  // The ordered parser keeps the keys in the order of the text, so begin() really checks that "id"
  // is written first.
  auto parsed = nlohmann::ordered_json::parse(j1->dump());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.begin().key(), "id");
  EXPECT_EQ(parsed["type"], "Http");
  EXPECT_EQ(parsed["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(http.SupportUOT());
  EXPECT_EQ(http.SupportWithDialer(), constant::NetWork::InvalidNet);
}

// Preconditions in these coroutines use EXPECT followed by co_return, because the ASSERT macros
// contain a plain return, which a coroutine may not have.
Task<void> RejectStreamsEndAtOnce(asio::any_io_executor ex) {
  (void)ex;
  auto reject = NewReject();
  auto ctx = context::Context::Background();
  constant::Metadata m;
  auto c = co_await reject->DialContext(ctx, m);
  EXPECT_TRUE(c.has_value());
  if (!c) co_return;
  EXPECT_EQ((*c)->Chains(), constant::Chain{"REJECT"});
  EXPECT_EQ((*c)->RemoteDestination(), "");
  std::byte buf[8];
  auto r = co_await (*c)->Read(buf);
  // The stream itself is handed out successfully; the rejection shows only on first use, when both
  // reading and writing report end of stream.
  EXPECT_TRUE(!r && r.error().Is(common::net::ErrEof));
  auto w = co_await (*c)->Write(buf);
  EXPECT_TRUE(!w && w.error().Is(common::net::ErrEof));

  auto pc = co_await reject->ListenPacketContext(ctx, m);
  EXPECT_TRUE(pc.has_value());
  if (!pc) co_return;
  const common::net::Addr to{"udp", "127.0.0.1", 9};
  // Unlike the stream, the packet connection accepts writes and reports all 8 bytes as sent. A
  // failed write would turn into 0 through value_or and break the comparison.
  auto wt = co_await (*pc)->WriteTo(buf, to);
  EXPECT_EQ(wt.value_or(0), sizeof buf);
  auto rf = co_await (*pc)->ReadFrom(buf);
  EXPECT_TRUE(!rf && rf.error().Is(common::net::ErrEof));
  EXPECT_EQ((*pc)->LocalAddr().host, "0.0.0.0");
  EXPECT_EQ((*pc)->LocalAddr().port, 0);
  // Only the host is set and no resolver is installed here, so the unspecified address has to come
  // from the reject adapter itself, which writes it into m.
  m.Host = "example.com";
  auto resolved = co_await reject->ResolveUDP(ctx, m);
  EXPECT_TRUE(resolved.has_value());
  EXPECT_EQ(m.DstIP.String(), "0.0.0.0");
}

TEST(Reject, StreamsEndAtOnce) { RunTask(RejectStreamsEndAtOnce); }

// A drop connection's buffer read waits, through the connection handed out
// as well; here its read deadline ends it.
Task<void> RejectDropBufferReadWaits(asio::any_io_executor ex) {
  (void)ex;
  AdvanceDropClock(std::chrono::seconds(0));
  auto drop = NewRejectDrop();
  EXPECT_EQ(drop->Type(), constant::AdapterType::RejectDrop);
  auto ctx = context::Context::Background();
  const constant::Metadata m;
  auto c = co_await drop->DialContext(ctx, m);
  if (!c) co_return;
  std::byte buf[8];
  // A plain Read does not wait, even on a drop connection; it ends at once. Only the buffer read
  // further down is held back.
  auto r = co_await (*c)->Read(buf);
  EXPECT_TRUE(!r && r.error().Is(common::net::ErrEof));
  (void)(*c)->SetReadDeadline(common::net::Clock::now() + std::chrono::milliseconds(20));
  auto b = common::buf::Buffer::NewSize(64);
  auto rb = co_await (*c)->ReadBuffer(b);
  EXPECT_FALSE(rb.has_value());
  if (!rb) {
    // The kind of error matters: a timeout means the 20 ms deadline cut the wait short, while end
    // of stream would mean that the connection had not waited at all.
    EXPECT_TRUE(common::net::IsTimeout(rb.error())) << rb.error().Text();
  }
  (void)(*c)->Close();
  AdvanceDropClock(std::chrono::seconds(61));  // ends the wait still running below
}

TEST(Reject, DropBufferReadWaits) { RunTask(RejectDropBufferReadWaits); }

// The buffer read ends with end of stream once the clock has passed 60 s,
// not before.
Task<void> DropRead(constant::Conn& conn, std::shared_ptr<std::optional<Result<void>>> out) {
  // The connection is borrowed by reference and must outlive this read. The result goes through a
  // shared pointer, which the detached coroutine owns together with the test, and the optional
  // stays empty until the read is over.
  auto b = common::buf::Buffer::NewSize(64);
  *out = co_await conn.ReadBuffer(b);
}

Task<void> RejectDropEndsAfterAMinute(asio::any_io_executor ex) {
  AdvanceDropClock(std::chrono::seconds(0));
  auto ctx = context::Context::Background();
  auto drop = NewRejectDrop();
  const constant::Metadata m;
  auto c = co_await drop->DialContext(ctx, m);
  if (!c) co_return;
  auto ended = std::make_shared<std::optional<Result<void>>>();
  // Started on its own rather than awaited, since the test has to go on and move the clock while
  // the read is still pending.
  asio::co_spawn(ex, DropRead(**c, ended), asio::detached);
  asio::steady_timer t(ex);
  // The two advances straddle the limit: 59 s must leave the read waiting, and 2 s more make 61 s,
  // which must end it.
  AdvanceDropClock(std::chrono::seconds(59));
  // Ten real waits of 10 ms give the reader about 100 ms to run, so that ending too early would be
  // noticed.
  for (int i = 0; i < 10; ++i) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(kAwait);
  }
  EXPECT_FALSE(ended->has_value()) << "ended before 60 s";
  AdvanceDropClock(std::chrono::seconds(2));
  // Polls until the result arrives, for at most 1000 waits of 5 ms, about 5 s, so that a read that
  // never ends fails the test instead of hanging it.
  for (int i = 0; i < 1000 && !ended->has_value(); ++i) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(kAwait);
  }
  EXPECT_TRUE(ended->has_value()) << "waited for the end of stream after 61 s";
  if (ended->has_value()) {
    // Two layers are unwrapped here: the optional says that the read finished, and the Result
    // inside it says how.
    EXPECT_TRUE(!**ended && (*ended)->error().Is(common::net::ErrEof));
  }
}

TEST(Reject, DropEndsAfterAMinute) { RunTask(RejectDropEndsAfterAMinute); }

Task<void> DirectDialsAndRelaysOverLoopback(asio::any_io_executor ex) {
  (void)ex;
  // Port 0 lets the system choose a free port, which is read back from LocalAddr() as the
  // destination port. Fixed ports could clash with other programs.
  auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  EXPECT_TRUE(l.has_value());
  if (!l) co_return;
  auto direct = NewDirect();
  constant::Metadata m;
  m.Host = "localhost";
  m.DstIP = *common::netip::ParseAddr("127.0.0.9");  // the host name wins
  m.DstPort = l->LocalAddr().port;
  auto ctx = context::Context::Background();
  auto c = co_await direct->DialContext(ctx, m);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  if (!c) co_return;
  // Accepting after the dial works in a single coroutine because the system completes the
  // handshake for a listening socket before Accept is called.
  auto peer = co_await l->Accept();
  EXPECT_TRUE(peer.has_value());
  if (!peer) co_return;
  EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
  EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
  const std::string hello = "hello";
  auto w = co_await (*c)->Write(std::as_bytes(std::span(hello)));
  EXPECT_TRUE(w.has_value());
  std::byte buf[16];
  auto r = co_await (*peer)->Read(buf);
  EXPECT_EQ(r.value_or(0), hello.size());

  // The dialled connection coming back into an inbound at its remote end
  // (both ends the same) is refused.
  constant::Metadata back;
  // The metadata is turned round: the source is the local end of the live connection and the
  // inbound address is its remote end. If the dial went from port 50000 to port 40000, back claims
  // to come from 50000 and to have arrived at 40000.
  back.SrcIP = *common::netip::ParseAddr((*c)->LocalAddr().host);
  back.SrcPort = (*c)->LocalAddr().port;
  back.InIP = *common::netip::ParseAddr((*c)->RemoteAddr().host);
  back.InPort = (*c)->RemoteAddr().port;
  back.Host = "example.com";
  back.DstPort = 80;
  auto loop = co_await direct->DialContext(ctx, back);
  EXPECT_FALSE(loop.has_value());
  if (!loop) {
    // Checking for this particular error tells a loop refusal from an ordinary failure to reach
    // example.com.
    EXPECT_TRUE(loop.error().Is(component::loopback::ErrReject));
  }
  (void)(*c)->Close();
  l->Close();
}

TEST(Direct, DialsAndRelaysOverLoopback) {
  // "localhost" comes from the system hosts file, which a configuration
  // turns on.
  component::resolver::SetUseSystemHosts(true);
  RunTask(DirectDialsAndRelaysOverLoopback);
  // The switch is shared by the whole process, so it is put back for the tests that follow.
  component::resolver::SetUseSystemHosts(false);
}

Task<void> DirectResolveUDPKeepsAnIpAndNeedsAHost(asio::any_io_executor ex) {
  (void)ex;
  auto direct = NewDirect();
  auto ctx = context::Context::Background();
  constant::Metadata m;
  auto first = co_await direct->ResolveUDP(ctx, m);
  EXPECT_TRUE(first.has_value());
  // With neither host nor address there is nothing to resolve: the call succeeds and leaves DstIP
  // invalid, so success alone does not promise a usable address.
  EXPECT_FALSE(m.DstIP.IsValid());
  m.Host = "localhost";
  m.DstIP = *common::netip::ParseAddr("127.0.0.9");
  auto second = co_await direct->ResolveUDP(ctx, m);
  EXPECT_TRUE(second.has_value());
  // The opposite of dialling a stream, where the host wins: here an address that is already set is
  // kept. This holds while no separate direct resolver is installed; the slot test below covers
  // that case.
  EXPECT_EQ(m.DstIP.String(), "127.0.0.9");
  EXPECT_TRUE(direct->IsL3Protocol(m));
}

TEST(Direct, ResolveUDPKeepsAnIpAndNeedsAHost) { RunTask(DirectResolveUDPKeepsAnIpAndNeedsAHost); }


// Answers every name with one address.
class FixedResolver final : public component::resolver::Resolver {
 public:
  // The parse result is dereferenced unchecked, so ip must be a valid address literal.
  explicit FixedResolver(std::string ip) : ip_(*common::netip::ParseAddr(ip)) {}
  Task<Result<component::resolver::Addrs>> LookupIP(const context::Context&, std::string) override {
    ++asked;
    co_return component::resolver::Addrs{ip_};
  }
  Task<Result<component::resolver::Addrs>> LookupIPv4(const context::Context&, std::string) override {
    ++asked;
    // An address of the other family gives an empty list and not an error. With "::1", for
    // instance, an IPv4 lookup succeeds with no addresses.
    co_return ip_.Is4() ? component::resolver::Addrs{ip_} : component::resolver::Addrs{};
  }
  Task<Result<component::resolver::Addrs>> LookupIPv6(const context::Context&, std::string) override {
    ++asked;
    co_return ip_.Is6() ? component::resolver::Addrs{ip_} : component::resolver::Addrs{};
  }
  // Counts lookups of all three kinds together, so a test can tell whether this resolver was
  // consulted at all, whichever family was asked for.
  int asked = 0;

 private:
  common::netip::Addr ip_;
};

// Puts resolvers into the main and direct slots for one test.
struct Slots {
  // The slots are shared by the whole process, so this object has to live in the test body around
  // RunTask, and two of them must not overlap.
  Slots(component::resolver::ResolverPtr main, component::resolver::ResolverPtr direct) {
    component::resolver::MainResolverSlot.Store(std::move(main));
    component::resolver::DirectResolverSlot.Store(std::move(direct));
  }
  ~Slots() {
    // Both slots are emptied, not set back to what they held before.
    component::resolver::MainResolverSlot.Store(nullptr);
    component::resolver::DirectResolverSlot.Store(nullptr);
  }
};

Task<void> DirectDialsTheHostThroughTheDirectResolver(asio::any_io_executor ex) {
  auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  if (!l) co_return;
  auto direct = NewDirect();
  constant::Metadata m;
  m.Host = "direct.test";
  m.DstIP = *common::netip::ParseAddr("127.0.0.9");  // not used
  m.DstPort = l->LocalAddr().port;
  auto ctx = context::Context::Background();
  auto c = co_await direct->DialContext(ctx, m);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  if (!c) co_return;
  EXPECT_EQ((*c)->RemoteAddr().host, "127.0.0.1");
  (void)(*c)->Close();
  l->Close();
}

TEST(Direct, DialsTheHostThroughTheDirectResolver) {
  auto main = std::make_shared<FixedResolver>("127.0.0.8");
  auto direct = std::make_shared<FixedResolver>("127.0.0.1");
  Slots slots(main, direct);
  RunTask(DirectDialsTheHostThroughTheDirectResolver);
  // One lookup in total, and none on the main resolver: it is not asked first, nor as a second
  // opinion.
  EXPECT_EQ(direct->asked, 1);
  EXPECT_EQ(main->asked, 0);
}

TEST(Direct, ResolveUDPByResolverSlots) {
  const struct {
    const char* name;
    bool separate;
    std::string host, ip, want;
  } cases[] = {
      {"same slots keep an ip", false, "h.test", "127.0.0.9", "127.0.0.9"},
      {"same slots resolve a missing ip", false, "h.test", "", "127.0.0.5"},
      {"separate direct servers resolve again", true, "h.test", "127.0.0.9", "127.0.0.6"},
      {"no host is never resolved", true, "", "127.0.0.9", "127.0.0.9"},
  };
  for (const auto& c : cases) {
    auto main = std::make_shared<FixedResolver>("127.0.0.5");
    component::resolver::ResolverPtr direct = main;
    if (c.separate) direct = std::make_shared<FixedResolver>("127.0.0.6");
    Slots slots(main, direct);
    constant::Metadata m;
    m.Host = c.host;
    if (!c.ip.empty()) m.DstIP = *common::netip::ParseAddr(c.ip);
    // Both m and c are captured by reference, so the address that ResolveUDP writes into m can be
    // compared after RunTask returns.
    RunTask([&](asio::any_io_executor) -> Task<void> {
      auto adapter = NewDirect();
      auto ctx = context::Context::Background();
      auto r = co_await adapter->ResolveUDP(ctx, m);
      EXPECT_TRUE(r.has_value()) << c.name;
    });
    EXPECT_EQ(m.DstIP.String(), c.want) << c.name;
  }
}

// A mapped destination is used as plain IPv4; the datagram reaches a
// loopback echo and comes back.
Task<void> DirectPacketsToAMappedAddress(asio::any_io_executor ex) {
  // The echo socket is plain IPv4, so the packet connection has to be able to send to an IPv4
  // address although the metadata carries the mapped IPv6 form.
  auto echo = common::net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
  if (!echo) co_return;
  auto direct = NewDirect();
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("::ffff:127.0.0.1");
  m.DstPort = (*echo)->LocalAddr().port;
  auto ctx = context::Context::Background();
  auto pc = co_await direct->ListenPacketContext(ctx, m);
  EXPECT_TRUE(pc.has_value()) << (pc ? "" : pc.error().Text());
  if (!pc) co_return;
  EXPECT_EQ((*pc)->LocalAddr().network, "DIRECT");
  const std::string hi = "hi";
  const common::net::Addr to{"udp", "127.0.0.1", m.DstPort};
  (void)co_await (*pc)->WriteTo(std::as_bytes(std::span(hi)), to);
  std::byte buf[16];
  auto got = co_await (*echo)->ReadFrom(buf);
  EXPECT_EQ(got.value_or(common::net::Received{}).size, hi.size());
  // Sends back just the received bytes, to the address they came from. The port used by the direct
  // connection is learnt here and nowhere else.
  if (got) (void)co_await (*echo)->WriteTo(std::span(buf, got->size), got->from);
  auto back = co_await (*pc)->WaitReadFrom();
  EXPECT_FALSE(back.err.has_value());
  EXPECT_EQ(back.data.size(), hi.size());
  back.put();
  (void)(*pc)->Close();
  (void)(*echo)->Close();
}

TEST(Direct, PacketsToAMappedAddress) { RunTask(DirectPacketsToAMappedAddress); }

// An adapter that counts its closes and fails them with a fixed error.
class CountingAdapter final : public Base {
 public:
  CountingAdapter() : Base(BaseOption::Of("counted", constant::AdapterType::Http, true)) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx, const constant::Metadata& m) override {
    // Streams come from an inner reject adapter, so no network is needed; as a consequence their
    // chain reads "REJECT" and not "counted".
    co_return co_await reject_->DialContext(ctx, m);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context&,
                                                            const constant::Metadata&) override {
    auto ex = co_await asio::this_coro::executor;
    auto sock = common::net::socket::UdpConn::Listen(ex, {"udp", "127.0.0.1", 0});
    if (!sock) co_return Fail(sock.error());
    // Unlike the streams, packet connections are made with this adapter itself, over a real
    // loopback socket.
    co_return NewPacketConn(ex, std::move(*sock), *this);
  }
  Result<void> Close() override {
    ++*closes;
    // Closing fails on purpose, so that a test can see whether the wrapper hands the same error to
    // a later caller.
    return Fail(Error("closed badly"));
  }
  // Held by shared pointer so that a test can keep its own copy and read the count after the
  // adapter has been destroyed.
  std::shared_ptr<int> closes = std::make_shared<int>(0);

 private:
  std::shared_ptr<Reject> reject_ = NewReject();
};

TEST(AutoClose, ClosesOnceWithTheSameError) {
  auto inner = std::make_shared<CountingAdapter>();
  auto closes = inner->closes;
  auto wrapped = NewAutoCloseProxyAdapter(inner);
  // The test lets go of the adapter here, which leaves the wrapper to keep it alive.
  inner.reset();
  auto first = wrapped->Close();
  auto second = wrapped->Close();
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  if (!first && !second) {
    EXPECT_EQ(first.error().Text(), second.error().Text());
  }
  wrapped.reset();  // the last release does not close again
  // Two explicit closes and the release of the wrapper must add up to a single close of the
  // adapter.
  EXPECT_EQ(*closes, 1);
}

// Connections made through the wrapper keep it, and the adapter, alive after
// the configuration let go; the last of them closes it.
TEST(AutoClose, LiveConnectionsKeepTheAdapterOpen) {
  auto inner = std::make_shared<CountingAdapter>();
  auto closes = inner->closes;
  // A weak pointer watches the adapter's lifetime without extending it; a strong copy would make
  // the check at the end of the test fail.
  std::weak_ptr<CountingAdapter> alive = inner;
  auto wrapped = NewAutoCloseProxyAdapter(std::move(inner));
  RunTask([&](asio::any_io_executor) -> Task<void> {
    auto ctx = context::Context::Background();
    const constant::Metadata m;
    auto c = co_await wrapped->DialContext(ctx, m);
    auto pc = co_await wrapped->ListenPacketContext(ctx, m);
    EXPECT_TRUE(c.has_value() && pc.has_value());
    if (!c || !pc) co_return;
    EXPECT_EQ((*c)->Chains(), constant::Chain{"REJECT"});
    wrapped.reset();  // the configuration is gone
    EXPECT_EQ(*closes, 0);
    // The arrow reaches through the Result to the connection pointer, so this destroys the
    // connection itself while c still holds a value, now null.
    c->reset();
    EXPECT_EQ(*closes, 0);  // the packet connection still holds it
    EXPECT_FALSE(alive.expired());
    constant::Metadata r;
    r.Host = "h.test";
    r.DstIP = *common::netip::ParseAddr("127.0.0.3");
    // Uses the adapter through the packet connection after the test has dropped the wrapper. DstIP
    // is already set, so the inherited resolution keeps it and needs no resolver.
    auto resolved = co_await (*pc)->ResolveUDP(ctx, r);
    EXPECT_TRUE(resolved.has_value());
    pc->reset();
    // The packet connection was the last holder, so its release is the moment the adapter gets
    // closed, exactly once.
    EXPECT_EQ(*closes, 1);
  });
  EXPECT_TRUE(alive.expired());
}

// A packet connection keeps the adapter that made it for its UDP resolution.
TEST(PacketConn, KeepsItsAdapter) {
  RunTask([](asio::any_io_executor) -> Task<void> {
    auto reject = NewReject();
    std::weak_ptr<Reject> alive = reject;
    auto ctx = context::Context::Background();
    const constant::Metadata m;
    auto pc = co_await reject->ListenPacketContext(ctx, m);
    if (!pc) co_return;
    // Drops the test's only strong reference; from here on just the packet connection can keep the
    // adapter alive.
    reject.reset();
    EXPECT_FALSE(alive.expired());
    constant::Metadata r;
    r.Host = "h.test";
    auto ok = co_await (*pc)->ResolveUDP(ctx, r);
    EXPECT_TRUE(ok.has_value());
    // This address is the reject adapter's own answer, so the call really went through to the
    // adapter that made the connection.
    EXPECT_EQ(r.DstIP.String(), "0.0.0.0");
    pc->reset();
    EXPECT_TRUE(alive.expired());
  });
}


// Without a detector (DISABLE_LOOPBACK_DETECTOR) a connection from the local
// end of a live direct stream is dialled all the same.
Task<void> DirectWithoutDetectorNeverRefuses(asio::any_io_executor ex) {
  auto l = common::net::socket::TcpListener::Listen(ex, {"tcp", "127.0.0.1", 0});
  if (!l) co_return;
  // Built directly instead of through NewDirect so that null can be passed in the detector's
  // place.
  auto direct = std::make_shared<Direct>(BaseOption::Of("DIRECT", constant::AdapterType::Direct, true), nullptr);
  constant::Metadata m;
  m.DstIP = *common::netip::ParseAddr("127.0.0.1");
  m.DstPort = l->LocalAddr().port;
  auto ctx = context::Context::Background();
  auto first = co_await direct->DialContext(ctx, m);
  if (!first) co_return;
  constant::Metadata back = m;
  // The source is set to the local end of first, which stays open until this coroutine ends. The
  // claimed source is therefore a live direct stream when the next two calls are made.
  back.SrcIP = *common::netip::ParseAddr((*first)->LocalAddr().host);
  back.SrcPort = (*first)->LocalAddr().port;
  auto again = co_await direct->DialContext(ctx, back);
  EXPECT_TRUE(again.has_value());
  // Packet connections must skip the check as well, so the same metadata is tried again here.
  auto pc = co_await direct->ListenPacketContext(ctx, back);
  EXPECT_TRUE(pc.has_value());
  l->Close();
}

TEST(Direct, WithoutDetectorNeverRefuses) { RunTask(DirectWithoutDetectorNeverRefuses); }

TEST(Base, ResolveUDPThroughTheMainResolver) {
  const struct {
    std::string answer, preset, want;  // want "" : "can't resolve ip"
    bool no_ipv6;
  } cases[] = {
      {"127.0.0.4", "", "127.0.0.4", false},
      {"127.0.0.4", "127.0.0.9", "127.0.0.9", false},  // kept once set
      {"::1", "", "", true},                          // no address left
  };
  for (const auto& c : cases) {
    // Only the main slot is filled, since the base resolution is expected to work without a direct
    // resolver.
    Slots slots(std::make_shared<FixedResolver>(c.answer), nullptr);
    // In the last row the only answer is ::1, and with IPv6 disabled nothing is left: the call
    // must fail and DstIP must stay invalid. The switch is process-wide, so it is cleared again in
    // each round.
    component::resolver::SetDisableIPv6(c.no_ipv6);
    constant::Metadata m;
    m.Host = "h.test";
    if (!c.preset.empty()) m.DstIP = *common::netip::ParseAddr(c.preset);
    Result<void> r;
    RunTask([&](asio::any_io_executor) -> Task<void> {
      Base b(BaseOption::Of("b", constant::AdapterType::Http, true));
      auto ctx = context::Context::Background();
      r = co_await b.ResolveUDP(ctx, m);
    });
    component::resolver::SetDisableIPv6(false);
    EXPECT_EQ(r.has_value(), !c.want.empty()) << c.answer;
    if (!r) {
      EXPECT_TRUE(r.error().Text().starts_with("can't resolve ip: ")) << r.error().Text();
    }
    // An invalid address is compared as an empty string, which lets one want column describe both
    // the expected address and the expected failure.
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.want) << c.answer;
  }
}

// Kinds that resolve a UDP destination through the base pass its error on
// as it is, named once.
TEST(Base, UDPResolutionFailureIsNamedOnce) {
  // The only answer is an IPv6 address while IPv6 is disabled, so resolution of h.test is bound to
  // fail for both adapters.
  Slots slots(std::make_shared<FixedResolver>("::1"), nullptr);
  component::resolver::SetDisableIPv6(true);
  AnyTLSOption a;
  a.Name = "a";
  a.Server = "127.0.0.1";
  a.Port = 9;
  a.UDP = true;
  auto anytls = NewAnyTLS(a);
  ASSERT_TRUE(anytls) << anytls.error().Text();
  MieruOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = "9";
  o.Transport = "TCP";
  o.UDP = true;
  o.UserName = "u";
  o.Password = "p";
  auto mieru = NewMieru(o);
  ASSERT_TRUE(mieru) << mieru.error().Text();
  // The casts give two unrelated pointer types one common type for the list. The raw pointers are
  // borrowed; anytls and mieru own the adapters and outlive the loop.
  for (constant::ProxyAdapter* adapter : {static_cast<constant::ProxyAdapter*>(anytls->get()),
                                          static_cast<constant::ProxyAdapter*>(mieru->get())}) {
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.Host = "h.test";
    m.DstPort = 53;
    std::string text;
    RunTask([&](asio::any_io_executor) -> Task<void> {
      auto ctx = context::Context::Background();
      auto pc = co_await adapter->ListenPacketContext(ctx, m);
      text = pc ? "" : pc.error().Text();
    });
    EXPECT_TRUE(text.starts_with("can't resolve ip: ")) << adapter->Name() << ": " << text;
    // The search starts at index 1 to step over the expected prefix at index 0, so a hit can only
    // be a second naming, as in "can't resolve ip: can't resolve ip: ...".
    EXPECT_EQ(text.find("can't resolve ip", 1), std::string::npos) << adapter->Name() << ": " << text;
  }
  component::resolver::SetDisableIPv6(false);
}

}  // namespace
}  // namespace zentra::adapter::outbound
