// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "listener/bridge/bridge.h"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/bytes.h"
#include "transport/mux/mux.h"
#include "transport/packetaddr/packetaddr.h"

namespace zentra::listener::bridge {
namespace {

using net::socket::RunTask;

// Keeps what it is handed: packets with their records, streams closed at once.
class KeepingTunnel final : public constant::Tunnel {
 public:
  // Records a copy of the metadata, so later checks see the values as they stood on arrival. The
  // stream is closed first because these tests check only the records, not any stream data.
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    (void)conn->Close();
    std::lock_guard lock(mu);
    streams.push_back(*m);
    co_return;
  }
  // Works out the session key on arrival and keeps the packet pointer next to a copy of its
  // record. Holding the packet lets a test write a reply after the flow that delivered it has
  // ended.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    // A datagram that says where its session runs says what its bases say.
    EXPECT_EQ(packet->Placement(), packet->constant::UDPPacket::Placement());
    std::lock_guard lock(mu);
    packets.push_back({constant::NewPacketAdapter(packet, m)->Key(), packet, *m});
  }
  // Aborts because there is no table to return a reference to, so a path that reaches it stops the
  // test run at once.
  constant::NatTable& NatTable() override { std::abort(); }

  struct Seen {
    std::string key;
    constant::UDPPacketPtr packet;
    constant::Metadata meta;
  };
  // Both handlers hold it while they append to the vectors below.
  std::mutex mu;
  std::vector<constant::Metadata> streams;
  std::vector<Seen> packets;
};

// A flow that yields its queued datagrams and then ends as the peer closing.
class QueuedFlow final : public net::PacketConn {
 public:
  explicit QueuedFlow(std::deque<std::pair<std::string, net::Addr>> q) : q_(std::move(q)) {}
  // Copies the whole datagram without comparing sizes, so queued data must fit the reader's
  // buffer. The address returned is the one queued with the data; for an ordinary flow the bridge
  // takes it as the destination.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override {
    // An empty queue reads as end of stream, which the bridge counts as a normal end, so
    // NewPacketConnection returns success once the queue is drained.
    if (q_.empty()) co_return Fail(net::ErrEof);
    // The pair is copied out, not referenced, so the pop on the next line leaves data and address
    // valid.
    auto [data, to] = q_.front();
    q_.pop_front();
    std::memcpy(into.data(), data.data(), data.size());
    co_return net::Received{data.size(), to};
  }
  // Accepts and drops every reply. An error seen by a test that writes back therefore comes from
  // the bridge and not from this connection.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr&) override {
    co_return from.size();
  }
  Result<void> Close() override { return {}; }
  net::Addr LocalAddr() const override { return {"udp", "127.0.0.1", 9}; }
  // Deadlines are accepted and ignored: a read here returns at once with a datagram or the end, so
  // there is nothing to time out.
  Result<void> SetDeadline(net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::deque<std::pair<std::string, net::Addr>> q_;
};

// The destination stays empty. Tests of stream or packet markers fill it in, while a plain flow
// takes its destinations from the datagrams.
InboundContext FromClient() {
  InboundContext m;
  m.Protocol = "shadowsocks";
  m.Source = Socksaddr::From({"udp", "10.0.0.7", 5000});
  return m;
}

// Runs two flows one after the other with the same source, destination and payload, so nothing but
// the key made for each flow can tell their packets apart. It then replies through a packet of a
// flow that is already over.
TEST(Bridge, FlowsFromOneSourceKeepApartAndRefuseLateReplies) {
  KeepingTunnel tunnel;
  ListenerConfig c;
  c.Tunnel = &tunnel;
  c.Type = constant::Type::SHADOWSOCKS;
  // The inbound sets a user of its own on purpose: the record must end up with "alice" from the
  // connection context, which shows the order in which additions are applied.
  c.Additions = {inbound::WithInName("ss-in"), inbound::WithInUser("from-inbound")};
  auto h = ListenerHandler::New(std::move(c));
  ASSERT_TRUE(h);
  const net::Addr dns{"udp", "127.0.0.53", 53};
  const std::deque<std::pair<std::string, net::Addr>> one_query{{"query", dns}};
  const std::vector<std::byte> reply{std::byte{1}};
  RunTask([&](auto) -> Task<void> {
    for (int flow = 0; flow < 2; ++flow) {
      auto pc = std::make_unique<QueuedFlow>(one_query);
      ConnContext ctx;
      ctx.user = "alice";
      auto m = FromClient();
      auto flow_done = (*h)->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      auto r = co_await std::move(flow_done);
      EXPECT_TRUE(r) << r.error().Text();  // the peer closing is a normal end
    }
    EXPECT_EQ(tunnel.packets.size(), 2u);
    // The gtest ASSERT macros use a plain return, which a coroutine may not contain, so the size
    // is checked with EXPECT and followed by co_return before anything is indexed.
    if (tunnel.packets.size() != 2) co_return;
    EXPECT_NE(tunnel.packets[0].key, tunnel.packets[1].key);
    for (const auto& p : tunnel.packets) {
      // The session key made once for the flow is the text of the sender.
      EXPECT_EQ(p.key, p.packet->LocalAddr().String());
      EXPECT_EQ(p.meta.Type, constant::Type::SHADOWSOCKS);
      EXPECT_EQ(p.meta.SrcIP.String(), "10.0.0.7");
      EXPECT_EQ(p.meta.DstIP.String(), "127.0.0.53");
      EXPECT_EQ(p.meta.DstPort, 53);
      EXPECT_EQ(p.meta.InName, "ss-in");
      EXPECT_EQ(p.meta.InUser, "alice");  // the authenticated user comes last
      EXPECT_FALSE(p.meta.InsideStream);    // a flow of datagrams
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.packet->Data().data()), p.packet->Data().size()), "query");
    }
    auto late_write = tunnel.packets[0].packet->WriteBackTo(reply, dns);
    auto late = co_await std::move(late_write);
    // A write that succeeded would give an empty string here and fail the comparison, so one check
    // covers both the failure and its text.
    EXPECT_EQ(late ? "" : late.error().Text(), "writeBack to closed connection");
    const net::Addr none;
    // This flow is closed as well, yet the expected error is the one about the address: the
    // address is checked before the closed state.
    auto bare_write = tunnel.packets[0].packet->WriteBackTo(reply, none);
    auto no_addr = co_await std::move(bare_write);
    EXPECT_EQ(no_addr ? "" : no_addr.error().Text(), "address is invalid");
  });
}

TEST(Bridge, MarkersRefusalsAndPlatformForms) {
  KeepingTunnel tunnel;
  ListenerConfig brutal;
  brutal.Tunnel = &tunnel;
  brutal.Mux.Brutal.Enabled = true;
  // The refusal comes when the handler is created, before any connection exists.
  auto refused = ListenerHandler::New(brutal);
  EXPECT_EQ(refused ? "" : refused.error().Text(), "TCP Brutal is only supported on Linux");

  for (auto host : {kMuxDestination, kLegacyMuxDestination, kUOTV1Destination, kUOTV2Destination})
    EXPECT_TRUE(IsSpecialFqdn(host)) << host;
  // Packet addresses mark a flow of datagrams, not a stream, so this host is served through the
  // packet marker table and is not one of the stream markers.
  EXPECT_FALSE(IsSpecialFqdn(kPacketAddrDestination));
  EXPECT_FALSE(IsSpecialFqdn("example.com"));

  constant::Metadata nothing;
  // An empty record has neither host nor IP, so the host part prints as "<nil>" and the zero port
  // follows it.
  EXPECT_EQ(ConvertMetadata(nothing).Destination.String(), "<nil>:0");
  EXPECT_EQ(ShouldIgnorePacketError(net::ErrDeadlineExceeded), true);
  EXPECT_EQ(ShouldIgnorePacketError(Error("boom")), false);

  ListenerConfig c;
  c.Tunnel = &tunnel;
  c.Type = constant::Type::SHADOWSOCKS;
  auto h = ListenerHandler::New(c);
  ASSERT_TRUE(h);
  // Brace lists stay outside the coroutine: g++ 12 cannot keep them in a frame.
  std::vector<std::uint8_t> marker_target{3, static_cast<std::uint8_t>(kUOTV2Destination.size())};
  // SOCKS form of a domain target: type 3, the length 23, the 23 characters of the host, then two
  // port bytes, here zero; 27 bytes in all.
  marker_target.insert(marker_target.end(), kUOTV2Destination.begin(), kUOTV2Destination.end());
  marker_target.insert(marker_target.end(), {0, 0});
  const std::vector<std::uint8_t> plain{1, 127, 0, 0, 1, 0, 80};
  const Additions bob{inbound::WithInUser("bob")};
  RunTask([&](auto) -> Task<void> {
    // A stream to the multiplex marker never reaches the tunnel with that
    // destination; nor does one whose SOCKS target names it.
    auto pair = co_await net::socket::LoopbackPair();
    InboundContext m = FromClient();
    m.Destination.Fqdn = std::string(kMuxDestination);
    m.Destination.Port = 444;
    auto served = (*h)->NewConnection(ConnContext{}, std::move(pair->first), m);
    (void)pair->second->Close();
    // The peer end is closed before this wait, so the multiplex session meets the end of its
    // stream instead of waiting for a client.
    auto r = co_await std::move(served);
    EXPECT_FALSE(r);  // not a session
    auto pair2 = co_await net::socket::LoopbackPair();
    (void)pair2->second->Close();
    // HandleSocket returns no result, so a failure inside the marker's handler does not show here;
    // the test can only check that no stream reached the tunnel. The target is passed as a span,
    // so its vector has to outlive the task.
    auto handled = (*h)->HandleSocket(marker_target, std::move(pair2->first), Additions{});
    co_await std::move(handled);
    EXPECT_TRUE(tunnel.streams.empty());
    // An ordinary target does.
    auto pair3 = co_await net::socket::LoopbackPair();
    auto handled_plain = (*h)->HandleSocket(plain, std::move(pair3->first), bob);
    co_await std::move(handled_plain);
    EXPECT_EQ(tunnel.streams.size(), 1u);
    if (!tunnel.streams.empty()) {
      EXPECT_EQ(tunnel.streams[0].DstPort, 80);
      EXPECT_EQ(tunnel.streams[0].InUser, "bob");
    }
    Dialer d("");
    const std::string dns_at = "127.0.0.1:53";
    auto dial = d.DialContext("udp", dns_at);
    auto udp = co_await std::move(dial);
    EXPECT_EQ(udp ? "" : udp.error().Text(), "unsupported network udp");
  });
  // A temporary is enough here because ListenPacket is a plain call that returns its result
  // directly, not a task that could outlive the object.
  auto lp = Dialer("").ListenPacket("127.0.0.1:53");
  EXPECT_EQ(lp ? "" : lp.error().Text(), "unsupported ListenPacket");
}

// The marker lines: a multiplex session's streams and a packet-addr flow's
// datagrams reach the tunnel each with its own destination.
TEST(Bridge, MultiplexAndPacketAddrMarkersUnwrap) {
  KeepingTunnel tunnel;
  ListenerConfig c;
  c.Tunnel = &tunnel;
  c.Type = constant::Type::VMESS;
  auto h = ListenerHandler::New(c);
  ASSERT_TRUE(h);
  namespace mux = transport::mux;
  namespace pa = transport::packetaddr;
  auto query = pa::Encode({"udp", "127.0.0.53", 53}, zentra::testing::B("query"));
  ASSERT_TRUE(query);
  // The string is built with an explicit length because the encoded bytes contain zeros. The
  // address beside it is the outer one, deliberately different from the destination inside the
  // data.
  std::deque<std::pair<std::string, net::Addr>> flow{
      {std::string(reinterpret_cast<const char*>(query->data()), query->size()), {"udp", "10.0.0.7", 5000}}};
  RunTask([&](auto) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    mux::ClientOptions o;
    o.protocol = mux::Protocol::kSmux;
    // With one connection allowed, both streams and the UDP session must share it; the Dialed()
    // check below relies on this.
    o.max_connections = 1;
    // Stands in for the network: it ignores the requested address, gives one end of a loopback
    // pair to the handler as a stream to the multiplex marker and returns the other end to the
    // client.
    o.dial = [&, ex](const context::Context&, const mux::SocksAddr&) -> Task<Result<net::ConnPtr>> {
      auto pair = co_await net::socket::LoopbackPair();
      InboundContext m = FromClient();
      m.Destination.Fqdn = std::string(kMuxDestination);
      m.Destination.Port = 444;
      // The server side is spawned, not awaited, since it serves the session for as long as it
      // lasts; waiting here would keep the client from getting its end of the pair.
      asio::co_spawn(ex, (*h)->NewConnection(ConnContext{}, std::move(pair->second), m), asio::detached);
      co_return net::ConnPtr(std::move(pair->first));
    };
    auto client = *mux::Client::New(o);
    for (const char* host : {"a.test", "b.test"}) {
      auto st = co_await client->DialContext(context::Context::Background(), mux::SocksAddr::Parse(host, 80));
      EXPECT_TRUE(st);
    }
    // A UDP session on the same connection: its datagrams ride the stream.
    auto listened = client->ListenPacket(context::Context::Background(), mux::SocksAddr::Parse("127.0.0.54", 53));
    auto inner_flow = co_await std::move(listened);
    EXPECT_TRUE(inner_flow);
    if (inner_flow) {
      auto sent = (*inner_flow)->WriteTo(zentra::testing::B("inner"), {"udp", "127.0.0.54", 53});
      EXPECT_TRUE(co_await std::move(sent));
    }
    // The server side runs in a detached task, so the results are polled for: at most 500 rounds
    // of 20 ms, about 10 seconds, ending early once two streams and a packet have arrived.
    for (int i = 0; i < 500 && (tunnel.streams.size() < 2 || tunnel.packets.empty()); ++i)
      co_await zentra::testing::Sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(tunnel.packets.size(), 1u);
    if (!tunnel.packets.empty()) {
      EXPECT_EQ(tunnel.packets[0].meta.DstIP.String(), "127.0.0.54");
      EXPECT_TRUE(tunnel.packets[0].meta.InsideStream);
    }
    client->Reset();
    EXPECT_EQ(client->Dialed(), 1u);
    std::vector<std::string> hosts;
    for (const auto& m : tunnel.streams) {
      hosts.push_back(m.Host);
      EXPECT_EQ(m.SrcIP.String(), "10.0.0.7");
      EXPECT_EQ(m.DstPort, 80);
      EXPECT_TRUE(m.InsideStream);
    }
    // The two streams may reach the tunnel in either order, so the hosts are sorted before
    // comparing.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{"a.test", "b.test"}));

    InboundContext m = FromClient();
    m.Destination.Fqdn = std::string(kPacketAddrDestination);
    m.Destination.Port = 443;
    auto done = (*h)->NewPacketConnection(ConnContext{}, std::make_unique<QueuedFlow>(flow), m);
    auto r = co_await std::move(done);
    EXPECT_TRUE(r) << r.error().Text();
    // The count includes the datagram from the multiplex session above, so this flow's packet is
    // at index 1.
    EXPECT_EQ(tunnel.packets.size(), 2u);
    if (tunnel.packets.size() != 2) co_return;
    EXPECT_EQ(tunnel.packets[1].meta.DstIP.String(), "127.0.0.53");
    EXPECT_EQ(tunnel.packets[1].meta.DstPort, 53);
    EXPECT_EQ(zentra::testing::Text(tunnel.packets[1].packet->Data()), "query");
  });
}

// UDP over TCP through the marker lines: version 1 packets each carry their
// destination (the flow's own is 0.0.0.0:0); version 2 reads its request
// first, and a stream that ends inside it fails "read UoT request".
TEST(Bridge, UdpOverTcpMarkers) {
  KeepingTunnel tunnel;
  ListenerConfig c;
  c.Tunnel = &tunnel;
  c.Type = constant::Type::SHADOWSOCKS;
  auto h = ListenerHandler::New(c);
  ASSERT_TRUE(h);
  // v1: 1.2.3.4:53 "ab", then example.com:80 "c".
  const std::vector<std::uint8_t> v1{0, 1, 2, 3, 4, 0, 53, 0, 2, 'a', 'b', 2, 11, 'e', 'x', 'a', 'm', 'p', 'l',
                                     'e', '.', 'c', 'o', 'm', 0, 80, 0, 1, 'c'};
  // v2 connect to 5.6.7.8:99, then "xyz".
  const std::vector<std::uint8_t> v2{1, 0, 5, 6, 7, 8, 0, 99, 0, 3, 'x', 'y', 'z'};
  // Not a connect request, IPv4 type, then two of the four address bytes: the stream ends in the
  // middle of the address, hence "unexpected EOF" at the end of the test.
  const std::vector<std::uint8_t> short_v2{0, 0, 5, 6};
  std::string err;
  RunTask([&](auto) -> Task<void> {
    for (int version : {1, 2}) {
      auto pair = co_await net::socket::LoopbackPair();
      const auto& bytes = version == 1 ? v1 : v2;
      (void)co_await pair->second->Write(std::as_bytes(std::span(bytes)));
      (void)pair->second->CloseWrite();
      InboundContext m = FromClient();
      m.Destination.Fqdn = std::string(version == 1 ? kUOTV1Destination : kUOTV2Destination);
      // The input is already written and the write side closed, so the flow reads its packets,
      // meets the end of the stream and finishes without an error.
      auto served = (*h)->NewConnection(ConnContext{}, std::move(pair->first), m);
      auto r = co_await std::move(served);
      EXPECT_TRUE(r) << r.error().Text();
    }
    auto pair = co_await net::socket::LoopbackPair();
    (void)co_await pair->second->Write(std::as_bytes(std::span(short_v2)));
    (void)pair->second->Close();
    InboundContext m = FromClient();
    m.Destination.Fqdn = std::string(kUOTV2Destination);
    auto served = (*h)->NewConnection(ConnContext{}, std::move(pair->first), m);
    auto r = co_await std::move(served);
    err = r ? "" : r.error().Text();
  });
  std::lock_guard lock(tunnel.mu);
  // Two packets from version 1 and one from version 2, in that order because each stream is served
  // to its end before the next; the cut-off request adds none.
  ASSERT_EQ(tunnel.packets.size(), 3u);
  // In the version 1 bytes, 0 marks IPv4, 1 2 3 4 is the address, 0 53 the port and 0 2 the
  // payload length, followed by "ab".
  EXPECT_EQ(tunnel.packets[0].meta.DstIP.String(), "1.2.3.4");
  EXPECT_EQ(tunnel.packets[0].meta.DstPort, 53);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tunnel.packets[0].packet->Data().data()), 2), "ab");
  // Type 2 is a domain: length 11, the name, port 0 80, payload length 0 1. The name lands in Host
  // and is not resolved here.
  EXPECT_EQ(tunnel.packets[1].meta.Host, "example.com");
  EXPECT_EQ(tunnel.packets[1].meta.DstPort, 80);
  // After a version 2 connect request the packet carries just a length and its data, so this
  // destination comes from the request.
  EXPECT_EQ(tunnel.packets[2].meta.DstIP.String(), "5.6.7.8");
  EXPECT_EQ(tunnel.packets[2].meta.DstPort, 99);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tunnel.packets[2].packet->Data().data()), 3), "xyz");
  // The two flows are two keys; both ride their client's stream.
  EXPECT_NE(tunnel.packets[0].key, tunnel.packets[2].key);
  for (const auto& p : tunnel.packets) EXPECT_TRUE(p.meta.InsideStream);
  EXPECT_EQ(err, "read UoT request: unexpected EOF");
}

}  // namespace
}  // namespace zentra::listener::bridge
