#include "listener/inbound/packet.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/coro/io_pool.h"
#include "common/coro/thread_loop.h"
#include "common/pool/buffer_pool.h"
#include "listener/inbound/inbound.h"
#include "testing/io_loop.h"

namespace zentra::listener::inbound {
namespace {

namespace socket = common::net::socket;

// A plain client socket on loopback with a receive timeout.
struct Client {
  Client() : io(), s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string Receive() {
    std::array<char, 256> buf{};
    boost::system::error_code ec;
    auto n = s.receive(asio::buffer(buf), 0, ec);
    return ec ? "error: " + ec.message() : std::string(buf.data(), n);
  }
  asio::io_context io;
  asio::ip::udp::socket s;
};

TEST(PacketSocket, RepliesFromAnyContextAndClosesBeforeReturning) {
  auto& pool = common::coro::IoPool::Get();
  auto& home = pool.NextBesideHome();
  auto opened = ListenPacketPlain("127.0.0.1:0", &home);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto sock = std::make_shared<PacketSocket>(std::move(*opened));
  EXPECT_EQ(&asio::query(sock->Executor(), asio::execution::context), &home);
  const auto port = sock->LocalAddr().port;
  Client client;
  const auto to = client.s.local_endpoint();

  // From a context that is not the socket's (a hop), and from the socket's own
  // (in place): the caller's bytes go out as they lie.
  common::coro::ThreadLoop other;
  auto send = [](PacketSocketPtr s, std::string text, asio::ip::udp::endpoint to) -> Task<Result<std::size_t>> {
    co_return co_await s->SendTo(std::as_bytes(std::span(text)), to);
  };
  EXPECT_EQ(other.Run(send(sock, "from afar", to)).value(), 9u);
  EXPECT_EQ(client.Receive(), "from afar");
  auto on_home = asio::co_spawn(home, send(sock, "at home", to), asio::use_future);
  EXPECT_EQ(on_home.get().value(), 7u);
  EXPECT_EQ(client.Receive(), "at home");
  {
    // A reply from afar goes straight out, also while the socket's own
    // context is held up by its reading.
    zentra::testing::BusyContext busy(home.get_executor());
    auto sent = std::async(std::launch::async, [&] { return other.Run(send(sock, "while busy", to)); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "waited for the send";
    EXPECT_EQ(sent.get().value(), 10u);
    EXPECT_EQ(client.Receive(), "while busy");
  }

  // Closed from this (non-pool) thread: the port is free at once, and later
  // sends fail instead of reaching a closed socket.
  sock->Close();
  auto again = ListenPacketPlain("127.0.0.1:" + std::to_string(port), &home);
  EXPECT_TRUE(again) << (again ? "" : again.error().Text());
  auto late = other.Run(send(sock, "late", to));
  EXPECT_FALSE(late.has_value());
  zentra::testing::RunIn(home.get_executor(), [&again] { again->reset(); });
}

// Closing never waits for the socket's context: with that context busy the
// caller goes on at once and the port is free, a read pending there ends once
// the context runs again; closed from the context itself it closes in place.
TEST(PacketSocket, ClosesAtOnceWhileItsContextIsBusyOrFromThatContext) {
  auto& ctx = common::coro::IoPool::Get().NextBesideHome();
  for (const bool from_owner : {false, true}) {
    SCOPED_TRACE(from_owner ? "from the owner" : "while the owner is busy");
    auto opened = ListenPacketPlain("127.0.0.1:0", &ctx);
    ASSERT_TRUE(opened) << opened.error().Text();
    auto sock = std::make_shared<PacketSocket>(std::move(*opened));
    const std::string address = "127.0.0.1:" + std::to_string(sock->LocalAddr().port);
    auto read = [](PacketSocketPtr s) -> Task<bool> {
      std::array<std::byte, 64> buf{};
      asio::ip::udp::endpoint from;
      co_return static_cast<bool>(co_await s->Reader().ReadFromEndpoint(buf, from));
    };
    auto pending = asio::co_spawn(ctx, read(sock), asio::use_future);
    if (from_owner) {
      zentra::testing::RunIn(ctx.get_executor(), [&] { sock->Close(); });
    } else {
      zentra::testing::BusyContext busy(ctx.get_executor());
      auto closing = std::async(std::launch::async, [&] { sock->Close(); });
      EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      asio::io_context idle;
      EXPECT_TRUE(ListenPacketPlain(address, &idle)) << "the port is still taken";
      busy.Release();
      closing.wait();
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(pending.get());
    bool closed = false;
    zentra::testing::RunIn(ctx.get_executor(), [&] { closed = sock->Reader().NativeHandle() < 0; });
    EXPECT_TRUE(closed);
    asio::io_context idle;
    EXPECT_TRUE(ListenPacketPlain(address, &idle));
  }
}

// Datagram sockets are read beside Home, the first one everywhere; on two
// contexts they take turns on both, so that each thread reads some flows
// and sends the others'.
TEST(PacketContext, BesideHomeButOnTwoContextsInTurnOnBoth) {
  struct Case {
    std::size_t contexts;
    std::vector<std::size_t> want;  // for turns 0, 1, ...
  };
  for (const Case& c : {Case{1, {0, 0, 0}}, Case{2, {1, 0, 1, 0}}, Case{3, {1, 2, 1, 2}}, Case{6, {1, 2, 3, 4, 5, 1}}}) {
    SCOPED_TRACE(std::to_string(c.contexts) + " contexts");
    std::vector<std::size_t> got;
    for (std::size_t turn = 0; turn < c.want.size(); ++turn) got.push_back(PacketContextIndex(c.contexts, turn));
    EXPECT_EQ(got, c.want);
  }
}

// A datagram that answers its client from the socket it came in on.
class EchoPacket final : public PooledPacket {
 public:
  using PooledPacket::PooledPacket;
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const common::net::Addr&) override {
    return SendToClient(data);
  }
};

// A read loop's memo gives each client its own flow (key, address, reply
// path) and its own record, with more clients than it keeps at once and as
// they come back; each datagram is the tunnel's adapter itself and answers
// its own client.
TEST(PooledPacket, EachClientKeepsItsOwnFlowRecordAndReplies) {
  auto& ctx = common::coro::IoPool::Get().NextBesideHome();
  auto opened = ListenPacketPlain("127.0.0.1:0", &ctx);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto sock = std::make_shared<PacketSocket>(std::move(*opened));
  constexpr int kClients = 12;  // more than the memo keeps
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>());
  FlowMemo memo;
  common::coro::ThreadLoop other;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", client " + std::to_string(i));
      const auto from = clients[i]->s.local_endpoint();
      auto [e, known] = memo.Find(sock, from);
      if (!known) e->base.SrcPort = from.port();  // what a read loop makes once per client
      const std::string key = "127.0.0.1:" + std::to_string(from.port());
      EXPECT_EQ(e->flow->key, key);
      EXPECT_EQ(e->base.SrcPort, from.port());
      auto buf = common::pool::Get(16384);
      const std::string text = "to " + std::to_string(i);
      std::memcpy(buf.data, text.data(), text.size());
      auto p = std::make_shared<EchoPacket>(e->flow, buf, buf.Bytes().first(text.size()), e->base);
      EXPECT_EQ(p->Key(), key);
      EXPECT_EQ(p->LocalAddr().String(), key);
      EXPECT_EQ(p->InAddr(), sock->LocalAddr());
      EXPECT_EQ(p->Metadata().SrcPort, from.port());
      EXPECT_EQ(p->Placement(), constant::UDPPlacement::kAnywhere);
      // Its own adapter, with its own record, which keeps it alive.
      constant::MetadataPtr md(p, &p->Metadata());
      auto adapter = constant::NewPacketAdapter(p, md);
      EXPECT_EQ(adapter.get(), p.get());
      EXPECT_EQ(p->SharedMetadata().get(), &p->Metadata());
      // The record is the datagram's own copy.
      p->Metadata().Host = "changed.test";
      EXPECT_EQ(e->base.Host, "");
      auto reply = [](constant::PacketAdapterPtr a) -> Task<Result<std::size_t>> {
        const common::net::Addr any;
        co_return co_await a->WriteBackTo(a->Data(), any);
      };
      EXPECT_EQ(other.Run(reply(adapter)).value_or(0), text.size());
      // Dropped more than once, the buffer goes back once.
      adapter->Drop();
      adapter->Drop();
      EXPECT_TRUE(p->Data().empty());
      EXPECT_EQ(clients[i]->Receive(), text);
    }
  }
  // The latest clients are still known, with the flow they had.
  const auto last = clients.back()->s.local_endpoint();
  auto [first_look, first_known] = memo.Find(sock, last);
  auto [again, known] = memo.Find(sock, last);
  EXPECT_TRUE(first_known);
  EXPECT_TRUE(known);
  EXPECT_EQ(again->flow, first_look->flow);
  sock->Close();
}

}  // namespace
}  // namespace zentra::listener::inbound
