#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "testing/ports.h"

namespace zentra::component::loopback {
namespace {

using common::net::Addr;

// Connections that only report a local address.
class FakeConn : public constant::Conn {
 public:
  FakeConn(Addr local, Addr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(common::net::ErrEof); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  Addr local_, remote_;
};

class FakePacketConn : public constant::PacketConn {
 public:
  explicit FakePacketConn(Addr local) : local_(std::move(local)) {}
  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte>) override { co_return Fail(common::net::ErrEof); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const Addr&) override { co_return b.size(); }
  Task<Result<void>> ResolveUDP(const context::Context&, constant::Metadata&) override { co_return Result<void>{}; }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return local_; }
  Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  Addr local_;
};

constant::Metadata From(std::string_view ip, std::uint16_t port) {
  constant::Metadata m;
  m.SrcIP = *common::netip::ParseAddr(ip);
  m.SrcPort = port;
  m.Host = "example.com";
  m.DstPort = 443;
  return m;
}

// One of our streams from `local_port` arriving at the inbound `inbound`.
constant::Metadata ArrivingAt(std::uint16_t local_port, const common::netip::AddrPort& inbound) {
  auto m = From("127.0.0.1", local_port);
  m.InIP = inbound.Addr();
  m.InPort = inbound.Port();
  return m;
}

TEST(Detector, SwitchWords) {
  const struct {
    const char* value;
    bool disabled;
  } cases[] = {{"true", true}, {"1", true},   {"T", true},    {"True", true}, {"TRUE", true}, {"t", true},
               {"yes", false}, {"0", false},  {"false", false}, {"", false},  {"tRUE", false}, {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(DisabledBy(c.value), c.disabled) << (c.value ? c.value : "unset");
}

// A connection accepted by an inbound listening on 127.0.0.1:7890.
constant::Metadata Accepted(std::uint16_t src_port) {
  auto m = From("127.0.0.1", src_port);
  m.InIP = *common::netip::ParseAddr("127.0.0.1");
  m.InPort = 7890;
  return m;
}

TEST(Detector, RefusesOnlyTheEngineOwnStreamComingBack) {
  auto d = std::make_shared<Detector>();
  // Our own stream into our own inbound: refused by both its ends.
  auto loop = d->NewConn(std::make_unique<FakeConn>(Addr{"tcp", "::ffff:127.0.0.1", 40001}, Addr{"tcp", "127.0.0.1", 7890}));
  auto r = d->CheckConn(Accepted(40001));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrReject));
  EXPECT_EQ(r.error().Text(), "reject loopback connection to: example.com:443");
  // Redirected: the original destination is our remote end.
  auto redirected = d->NewConn(std::make_unique<FakeConn>(Addr{"tcp", "10.0.0.2", 40003}, Addr{"tcp", "192.0.2.7", 443}));
  auto m = From("10.0.0.2", 40003);
  m.DstIP = *common::netip::ParseAddr("192.0.2.7");
  for (auto type : {constant::Type::REDIR, constant::Type::TPROXY, constant::Type::TUN}) {
    m.Type = type;
    EXPECT_FALSE(d->CheckConn(m).has_value()) << constant::String(type);
  }
  EXPECT_TRUE(d->CheckConn(Accepted(40002)).has_value());
  ASSERT_TRUE(loop->Close().has_value());
  EXPECT_TRUE(d->CheckConn(Accepted(40001)).has_value());
}

TEST(Detector, ManyOutboundStreamsRefuseNoClient) {
  // Thousands of our streams to a server on loopback, over a spread of local
  // ports: clients of the inbound using the same ports are never refused,
  // also when they ask for that same server (the kernel gives a client the
  // port of one of our streams when the destinations differ).
  auto d = std::make_shared<Detector>();
  std::vector<constant::ConnPtr> held;
  for (std::uint16_t port = 30000; port < 36000; ++port)
    held.push_back(d->NewConn(std::make_unique<FakeConn>(Addr{"tcp", "127.0.0.1", port}, Addr{"tcp", "127.0.0.1", 9000})));
  for (auto type : {constant::Type::HTTP, constant::Type::HTTPS, constant::Type::SOCKS5, constant::Type::TUNNEL}) {
    int refused = 0;
    for (std::uint16_t port = 30000; port < 36000; ++port) {
      auto m = Accepted(port);
      m.Type = type;
      m.DstIP = *common::netip::ParseAddr("127.0.0.1");
      m.DstPort = 9000;
      refused += d->CheckConn(m).has_value() ? 0 : 1;
    }
    EXPECT_EQ(refused, 0) << constant::String(type);
  }
}

TEST(Detector, KnowsAStreamFromItsConnectOnBeforeAnyAccept) {
  auto d = std::make_shared<Detector>();
  std::uint16_t port = 0;
  const int listener = zentra::testing::BindLoopback(SOCK_STREAM, port);
  ASSERT_EQ(::listen(listener, 4), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto started = d->Connect(context::Context::Background(), fd, *common::netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(started.error == 0 || started.error == EINPROGRESS) << started.error;
  ASSERT_TRUE(started.registration);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(started.local.Port(), ntohs(local.sin_port));  // handed to the connection
  // Whatever the inbound on that port has or has not accepted yet, the
  // stream is ours from its connect on.
  auto m = From("127.0.0.1", ntohs(local.sin_port));
  m.InIP = *common::netip::ParseAddr("127.0.0.1");
  m.InPort = port;
  EXPECT_FALSE(d->CheckConn(m).has_value());
  started.registration.reset();
  EXPECT_TRUE(d->CheckConn(m).has_value());
  // A connect that fails at once (an IPv6 address on an IPv4 socket)
  // registers nothing.
  const int bad = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto refused = d->Connect(context::Context::Background(), bad, *common::netip::ParseAddrPort("[::1]:80"));
  EXPECT_NE(refused.error, 0);
  EXPECT_FALSE(refused.registration);
  ::close(bad);
  ::close(fd);
  ::close(listener);
}

// A chain of our own streams back into our inbound: each arrival is a return
// of the flow that dialed it, until the one past the bound, which is refused
// and marks every flow of the chain, the first (from outside) included.
TEST(Detector, CountsReturnsAndRefusesTheOnePastTheBound) {
  auto d = std::make_shared<Detector>();
  std::uint16_t port = 0;
  const int listener = zentra::testing::BindLoopback(SOCK_STREAM, port);
  ASSERT_EQ(::listen(listener, 8), 0);
  const auto inbound = *common::netip::ParseAddrPort("127.0.0.1:" + std::to_string(port));
  // A client from outside starts no chain.
  auto outside = From("127.0.0.1", 1);
  outside.InIP = inbound.Addr();
  outside.InPort = port;
  auto first = d->Arrived(outside);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, nullptr);
  auto head = std::make_shared<Flow>();
  std::vector<FlowPtr> chain{head};
  std::vector<int> fds;
  std::vector<std::shared_ptr<void>> registrations;
  FlowPtr flow = head;
  for (unsigned i = 1;; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fds.push_back(fd);
    auto started = d->Connect(WithFlow(context::Context::Background(), flow).first, fd, inbound);
    ASSERT_TRUE(started.registration);
    registrations.push_back(started.registration);
    auto m = ArrivingAt(started.local.Port(), inbound);
    auto arrived = d->Arrived(m);
    if (i > kMaxReturns) {
      ASSERT_FALSE(arrived.has_value());
      EXPECT_TRUE(arrived.error().Text().starts_with("reject loopback connection to: ")) << arrived.error().Text();
      break;
    }
    ASSERT_TRUE(arrived.has_value()) << i;
    ASSERT_NE(*arrived, nullptr);
    EXPECT_EQ((*arrived)->returns, i);
    EXPECT_EQ((*arrived)->parent, flow);
    for (const auto& f : chain) EXPECT_FALSE(f->looped.load());
    flow = *arrived;
    chain.push_back(flow);
  }
  for (const auto& f : chain) EXPECT_TRUE(f->looped.load()) << f->returns;
  // Dialed without a flow (a health check, say): its arrival is a first return.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  fds.push_back(fd);
  auto started = d->Connect(context::Context::Background(), fd, inbound);
  auto m = ArrivingAt(started.local.Port(), inbound);
  auto arrived = d->Arrived(m);
  ASSERT_TRUE(arrived.has_value());
  ASSERT_NE(*arrived, nullptr);
  EXPECT_EQ((*arrived)->returns, 1u);
  registrations.clear();
  for (int f : fds) ::close(f);
  ::close(listener);
}

// Flows that share one carrier of ours (a QUIC connection, a multiplex
// session): each inner stream or association that arrives is a return of
// the flow that opened it, told by its id, so that a chain over the one
// carrier counts up to the bound; an id not opened by us, a source that is
// not local, and an inner flow that has ended are none of ours.
TEST(Detector, InnerFlowsOfOneCarrierAreReturnsOfTheFlowsThatOpenedThem) {
  auto d = std::make_shared<Detector>();
  constexpr std::uint16_t kCarrier = 40001, kServer = 443;
  const auto arriving = [&](const char* ip, std::uint64_t inner) {
    auto m = From(ip, kCarrier);
    m.InIP = *common::netip::ParseAddr("127.0.0.1");
    m.InPort = kServer;
    m.Inner = inner;
    return m;
  };
  for (const Inner kind : {Inner::kQuicStream, Inner::kMuxStream}) {
    std::vector<std::shared_ptr<void>> carried;
    FlowPtr flow = std::make_shared<Flow>();
    for (unsigned i = 1;; ++i) {
      const auto id = InnerId(kind, 4 * i);
      carried.push_back(d->Carry(flow, kCarrier, kServer, id));
      auto arrived = d->Arrived(arriving("127.0.0.1", id));
      if (i > kMaxReturns) {
        ASSERT_FALSE(arrived.has_value());
        EXPECT_TRUE(arrived.error().Text().starts_with("reject loopback connection to: "));
        break;
      }
      ASSERT_TRUE(arrived.has_value()) << i;
      ASSERT_NE(*arrived, nullptr);
      EXPECT_EQ((*arrived)->returns, i);
      flow = *arrived;
    }
    auto unknown = d->Arrived(arriving("127.0.0.1", InnerId(kind, 2)));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown, nullptr);
    auto foreign = d->Arrived(arriving("192.0.2.7", InnerId(kind, 4)));
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(*foreign, nullptr);
    carried.clear();
    auto ended = d->Arrived(arriving("127.0.0.1", InnerId(kind, 4)));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, nullptr);
  }
  // An association: its datagram flow is a return of the flow that opened it.
  auto head = std::make_shared<Flow>();
  auto association = d->Carry(head, kCarrier, kServer, InnerId(Inner::kQuicAssociation, 7));
  bool first = false;
  auto arrived = d->ArrivedPacket(arriving("127.0.0.1", InnerId(Inner::kQuicAssociation, 7)), first);
  ASSERT_TRUE(arrived.has_value());
  ASSERT_NE(*arrived, nullptr);
  EXPECT_EQ((*arrived)->parent, head);
  // The same id as a stream is another inner flow.
  auto stream = d->Arrived(arriving("127.0.0.1", InnerId(Inner::kQuicStream, 7)));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(*stream, nullptr);
}

// A direct adapter's detector and the engine-wide one: a direct dial is
// entered once, where both find it; each detector refuses only what it
// dialed itself, and the chain count sees every one of our streams.
TEST(Detector, DirectDialsAreKnownToOwnDialsAndRefusedOnlyByTheirDialer) {
  WatchOwnDials();
  auto own = OwnDials();
  ASSERT_TRUE(own);
  auto direct = std::make_shared<Detector>();
  auto other_direct = std::make_shared<Detector>();
  std::uint16_t port = 0;
  const int listener = zentra::testing::BindLoopback(SOCK_STREAM, port);
  ASSERT_EQ(::listen(listener, 8), 0);
  const auto inbound = *common::netip::ParseAddrPort("127.0.0.1:" + std::to_string(port));
  struct Case {
    const char* name;
    Detector* dialer;
    bool refused_by_direct, refused_by_other;
  };
  const Case cases[] = {
      {"dialed by the direct adapter", direct.get(), true, false},
      {"dialed by another direct adapter", other_direct.get(), false, true},
      {"an adapter's server dial", own.get(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flow = std::make_shared<Flow>();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto started = c.dialer->Connect(WithFlow(context::Context::Background(), flow).first, fd, inbound);
    ASSERT_TRUE(started.registration);
    auto m = ArrivingAt(started.local.Port(), inbound);
    auto arrived = own->Arrived(m);
    ASSERT_TRUE(arrived.has_value());
    ASSERT_NE(*arrived, nullptr);
    EXPECT_EQ((*arrived)->parent, flow);
    EXPECT_EQ((*arrived)->returns, 1u);
    EXPECT_EQ(!direct->CheckConn(m).has_value(), c.refused_by_direct);
    EXPECT_EQ(!other_direct->CheckConn(m).has_value(), c.refused_by_other);
    // Gone with its registration, from every detector.
    started.registration.reset();
    ASSERT_TRUE(own->Arrived(m).has_value());
    EXPECT_EQ(*own->Arrived(m), nullptr);
    EXPECT_TRUE(direct->CheckConn(m).has_value());
    EXPECT_TRUE(other_direct->CheckConn(m).has_value());
    ::close(fd);
  }
  ::close(listener);
}

// Datagrams of ours back at one of our inbounds, by the source port of the
// packet socket that sent them: a return of the flow it was bound for, each
// further socket of the chain one more, refused past the bound; the refusal
// is the first of its chain once only. A source that is not local, a port
// of no socket of ours, or a socket gone, starts nothing.
TEST(Detector, CountsPacketReturnsBySourcePort) {
  auto d = std::make_shared<Detector>();
  std::vector<std::shared_ptr<void>> sockets;
  auto bind = [&](const FlowPtr& flow, std::uint16_t port) {
    auto ctx = flow ? WithFlow(context::Context::Background(), flow).first : context::Context::Background();
    sockets.push_back(d->Bound(ctx, *common::netip::ParseAddrPort("[::]:" + std::to_string(port))));
  };
  bool first = true;
  auto none = d->ArrivedPacket(From("127.0.0.1", 54000), first);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  FlowPtr flow = std::make_shared<Flow>();
  std::uint16_t port = 54000;
  for (unsigned i = 1; i <= kMaxReturns; ++i, ++port) {
    bind(flow, port);
    auto arrived = d->ArrivedPacket(From(i % 2 ? "127.0.0.1" : "::1", port), first);
    ASSERT_TRUE(arrived.has_value()) << i;
    ASSERT_NE(*arrived, nullptr);
    EXPECT_EQ((*arrived)->returns, i);
    EXPECT_EQ((*arrived)->parent, flow);
    flow = *arrived;
  }
  bind(flow, port);
  for (const bool told : {true, false}) {
    auto refused = d->ArrivedPacket(From("127.0.0.1", port), first);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrReject));
    EXPECT_EQ(first, told);
  }
  EXPECT_TRUE(flow->looped.load());
  // Not from this machine: another host's port, whatever its number.
  auto far = d->ArrivedPacket(From("192.0.2.7", port), first);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(*far, nullptr);
  // Bound without a flow: a first return.
  bind(nullptr, 54100);
  auto fresh = d->ArrivedPacket(From("127.0.0.1", 54100), first);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_NE(*fresh, nullptr);
  EXPECT_EQ((*fresh)->returns, 1u);
  // Closed sockets are forgotten.
  sockets.clear();
  auto gone = d->ArrivedPacket(From("127.0.0.1", port), first);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, nullptr);

  // Datagrams inside one of our streams are its flow's return; a datagram
  // whose source port only equals that stream's TCP port is not.
  std::uint16_t in_port = 0;
  const int listener = zentra::testing::BindLoopback(SOCK_STREAM, in_port);
  ASSERT_EQ(::listen(listener, 8), 0);
  const auto inbound = *common::netip::ParseAddrPort("127.0.0.1:" + std::to_string(in_port));
  auto carrier = std::make_shared<Flow>();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  auto started = d->Connect(WithFlow(context::Context::Background(), carrier).first, fd, inbound);
  ASSERT_TRUE(started.registration);
  for (const bool inside : {true, false}) {
    auto m = ArrivingAt(started.local.Port(), inbound);
    m.NetWork = constant::NetWork::UDP;
    m.InsideStream = inside;
    auto arrived = d->ArrivedPacket(m, first);
    ASSERT_TRUE(arrived.has_value()) << inside;
    EXPECT_EQ(*arrived ? (*arrived)->parent : nullptr, inside ? carrier : nullptr) << inside;
  }
  ::close(fd);
  ::close(listener);
}

TEST(Detector, RefusesLocalPacketFlowsFromALiveDirectPort) {
  auto d = std::make_shared<Detector>();
  auto pc = d->NewPacketConn(std::make_unique<FakePacketConn>(Addr{"udp", "0.0.0.0", 53000}));
  for (auto src : {"127.0.0.1", "127.3.4.5", "::1"}) {
    auto r = d->CheckPacketConn(From(src, 53000));
    ASSERT_FALSE(r.has_value()) << src;
    EXPECT_TRUE(r.error().Is(ErrReject));
  }
  EXPECT_TRUE(d->CheckPacketConn(From("127.0.0.1", 53001)).has_value());
  EXPECT_TRUE(d->CheckPacketConn(constant::Metadata{}).has_value());  // no source
  ASSERT_TRUE(pc->Close().has_value());
  EXPECT_TRUE(d->CheckPacketConn(From("127.0.0.1", 53000)).has_value());
}

// A flow carried inside a client's stream names the stream's end as its
// source: a port equal to one of ours is no loop. Flows that come as
// datagrams are still refused.
TEST(Detector, FlowsInsideAStreamAreNeverOurOwnPackets) {
  auto d = std::make_shared<Detector>();
  auto pc = d->NewPacketConn(std::make_unique<FakePacketConn>(Addr{"udp", "0.0.0.0", 53000}));
  struct Case {
    const char* how;
    constant::Type type;
    bool inside_stream, refused;
  };
  const Case cases[] = {{"VMess association", constant::Type::VMESS, true, false},
                        {"VLESS association", constant::Type::VLESS, true, false},
                        {"Trojan association", constant::Type::TROJAN, true, false},
                        {"multiplex or UDP over TCP in a Shadowsocks stream", constant::Type::SHADOWSOCKS, true, false},
                        {"Shadowsocks datagram", constant::Type::SHADOWSOCKS, false, true},
                        {"TUN datagram", constant::Type::TUN, false, true},
                        {"SOCKS5 datagram", constant::Type::SOCKS5, false, true}};
  for (const auto& c : cases) {
    auto m = From("127.0.0.1", 53000);
    m.NetWork = constant::NetWork::UDP;
    m.Type = c.type;
    m.InsideStream = c.inside_stream;
    EXPECT_EQ(d->CheckPacketConn(m).has_value(), !c.refused) << c.how;
  }
}

TEST(Detector, LoopbackIsALocalAddress) {
  auto r = IsLocalIp(*common::netip::ParseAddr("127.0.0.1"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace zentra::component::loopback
