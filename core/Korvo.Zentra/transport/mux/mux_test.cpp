// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/asio/detached.hpp>

#include "common/net/read_full.h"
#include "common/net/relay.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"
#include "testing/peer.h"
#include "transport/mux/go_peer_testing.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::mux {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;
using net::socket::TcpConn;
using net::socket::TcpListener;

// Tests the multiplexer in three ways: the codec against literal bytes, our client against our own
// server half over loopback pairs, and each half against an external Go program. In the loopback
// cases the client's dial function makes a connected pair, spawns ServeConn on one end and returns
// the other. Many coroutine helpers report their outcome as a string, either the data or the error
// text, so one comparison in the test body shows what went wrong. A session is set up by the first
// DialContext that needs one, which is why cases with two loops use the home loop first.
std::string MuxStr(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Returns a view and copies nothing, so the text must outlive the write that uses it. A literal
// passed here ends at its first zero byte, which is why binary input is built as a std::string
// with an explicit length.
std::span<const std::byte> MuxBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Failure comes back in the same string as data, prefixed with "error: ". A stream that ends
// before `n` bytes therefore fails the caller's comparison and shows its reason.
Task<std::string> MuxReadN(net::Conn& c, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await net::ReadFull(c, std::as_writable_bytes(std::span(out)));
  co_return r ? out : "error: " + r.error().Text();
}

// Waits on a timer of the calling coroutine's executor, so other tasks on that context keep
// running meanwhile.
Task<void> MuxSleep(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(kAwait);
}

// ---- known answers, written from the wire notes

TEST(MuxWire, KnownAnswers) {
  EXPECT_EQ(MuxStr(SessionRequest(Protocol::kSmux, false)), std::string("\x00\x00", 2));
  EXPECT_EQ(MuxStr(SessionRequest(Protocol::kH2Mux, false)), std::string("\x00\x02", 2));
  const std::string pad(300, 'p');
  // With padding the version byte is 1 instead of 0, then come protocol 1 and flag 1. The length
  // 300 is 0x012c, sent high byte first as 01 2c.
  EXPECT_EQ(MuxStr(SessionRequest(Protocol::kYamux, true, MuxBytes(pad))), std::string("\x01\x01\x01\x01\x2c", 5) + pad);

  const auto v4 = SocksAddr::Parse("127.0.0.1", 80);
  // Flags 00 00, address type 1, the four address bytes, then port 80 as 00 50: nine bytes.
  EXPECT_EQ(MuxStr(StreamRequest(0, v4)), std::string("\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 9));
  const auto name = SocksAddr::FromFqdn("dns.test", 53);
  // The two flags combine to 3, and the name is preceded by its length 8. The literal is split
  // after \x08 because the "d" of "dns" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(MuxStr(StreamRequest(kFlagUDP | kFlagAddr, name)), std::string("\x00\x03\x03\x08" "dns.test\x00\x35", 14));
  const auto v6 = SocksAddr::Parse("::1", 443);
  // The address ::1 is fifteen zero bytes and a one; port 443 is 0x01bb. With two flag bytes and
  // the type that makes 21 bytes.
  EXPECT_EQ(MuxStr(StreamRequest(kFlagUDP, v6)),
            std::string("\x00\x01\x04", 3) + std::string(15, '\0') + std::string("\x01\x01\xbb", 3));

  EXPECT_EQ(MuxStr(StreamAnswer(std::nullopt)), std::string("\x00", 1));
  // The text length is a uvarint, which takes a single byte for values below 128, here 7.
  EXPECT_EQ(MuxStr(StreamAnswer(Error("refused"))), std::string("\x01\x07refused", 9));

  // The address form puts seven address bytes before the two length bytes and the payload, 12 in
  // all. Without an address only the length and the payload remain, 5 bytes.
  auto udp = PacketFrame(MuxBytes("abc"), &v4);
  EXPECT_EQ(MuxStr(*udp), std::string("\x01\x7f\x00\x00\x01\x00\x50\x00\x03" "abc", 12));
  auto plain = PacketFrame(MuxBytes("abc"), nullptr);
  EXPECT_EQ(MuxStr(*plain), std::string("\x00\x03" "abc", 5));
  const std::string big(65536, 'x');
  // One byte more than the 16-bit length field can express, so the frame must be refused rather
  // than sent with a length that wrapped to 0.
  EXPECT_FALSE(PacketFrame(MuxBytes(big), nullptr));

  EXPECT_EQ(*ParseProtocol(""), Protocol::kH2Mux);
  EXPECT_EQ(*ParseProtocol("yamux"), Protocol::kYamux);
  EXPECT_EQ(ParseProtocol("mplex").error().Text(), "unknown protocol: mplex");
}

TEST(MuxWire, ReadsBoundedRequestsAndAnswers) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    auto& ours = *pair->first;
    // A padded session request is skipped to its end.
    const std::string hello = std::string("\x01\x00\x01\x00\x03", 5) + "pad" + "next";
    co_await peer->Write(MuxBytes(hello));
    auto h = co_await ReadSessionRequest(ours);
    EXPECT_TRUE(h && h->padding && h->protocol == Protocol::kSmux);
    // The reader must take exactly the 5 header bytes and the 3 bytes of padding. Anything read
    // beyond them would be lost to the session that takes over the connection.
    EXPECT_EQ(co_await MuxReadN(ours, 4), "next");
    // An unknown version or protocol is refused.
    const std::string bad("\x02\x00", 2);
    // The following checks go on with the same connection, so they also depend on the refusal
    // having consumed both bytes of this request.
    co_await peer->Write(MuxBytes(bad));
    EXPECT_FALSE(co_await ReadSessionRequest(ours));
    // An error answer longer than the limit is refused before it is read.
    const std::string huge("\x01\xff\xff\x03", 4);
    // The uvarint ff ff 03 is 127 + 127 * 128 + 3 * 16384 = 65535, above kMaxStatusText. No text
    // follows it, so a reader that went on to fetch the text would take the next answer's bytes
    // for it or wait.
    co_await peer->Write(MuxBytes(huge));
    auto a = co_await ReadStreamAnswer(ours);
    EXPECT_TRUE(!a && a.error().Is(ErrBadStreamRequest));
    const std::string refused("\x01\x02no", 4);
    co_await peer->Write(MuxBytes(refused));
    auto b = co_await ReadStreamAnswer(ours);
    EXPECT_EQ(b ? "ok" : b.error().Text(), "no");
  });
}

TEST(MuxWire, PaddingFramesTheFirstRecords) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    auto padded = NewPaddingConn(std::move(pair->first));
    co_await padded->Write(MuxBytes("hello"));
    std::byte h[4];
    (void)co_await net::ReadFull(*peer, h);
    EXPECT_EQ(static_cast<int>(h[0]) << 8 | static_cast<int>(h[1]), 5);
    const int padlen = static_cast<int>(h[2]) << 8 | static_cast<int>(h[3]);
    // Data and padding together come to between 256 and 767 bytes, so for the 5 bytes of "hello"
    // the padding alone lies between 251 and 762.
    EXPECT_GE(padlen, 256 - 5);
    EXPECT_LE(padlen, 767 - 5);
    EXPECT_EQ(co_await MuxReadN(*peer, 5), "hello");
    (void)co_await MuxReadN(*peer, padlen);
    // Records the peer pads are unwrapped, an empty one included; after 16
    // records the stream is plain.
    std::string wire = std::string("\x00\x00\x00\x02", 4) + "zz";
    // Starts at 1 because the empty record above is the first of the 16; the other 15 carry one
    // data byte and one byte of padding each.
    for (int i = 1; i < kPaddedRecords; ++i) wire += std::string("\x00\x01\x00\x01", 4) + "a" + "z";
    wire += "plain";
    co_await peer->Write(MuxBytes(wire));
    // Fifteen "a" and the five bytes of "plain" make 20. The empty record must not surface as an
    // end of stream, and a reader that still expected a header after record 16 would take "plai"
    // for two lengths.
    EXPECT_EQ(co_await MuxReadN(*padded, kPaddedRecords - 1 + 5), std::string(kPaddedRecords - 1, 'a') + "plain");
  });
}

// ---- the client against the Go peer's session layer

// A TCP echo service and a UDP echo service on loopback.
Task<void> MuxEchoTcp(net::ConnPtr c) {
  std::vector<std::byte> buf(32768);
  while (true) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf.data(), *n))) break;
  }
  // Ending only the write side first lets the far end read the last echoed bytes and then see the
  // end of the stream. The cast yields null for a connection without half-close, which then goes
  // straight to Close.
  if (auto* h = dynamic_cast<net::HalfCloser*>(c.get())) (void)h->CloseWrite();
  (void)c->Close();
}
// The shared pointer held in the coroutine frame keeps the listener alive while an accept is
// pending. The loop ends when Accept fails, which the tests bring about by closing the listener.
Task<void> MuxEchoTcpServe(std::shared_ptr<TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto c = co_await l->Accept();
    if (!c) break;
    asio::co_spawn(ex, MuxEchoTcp(std::move(*c)), asio::detached);
  }
}
Task<void> MuxEchoUdp(std::shared_ptr<net::PacketConn> pc) {
  std::vector<std::byte> buf(65535);
  while (true) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) break;
    // The tag makes a reply differ from what was sent, so a packet that merely came back untouched
    // would not pass for an echo.
    const std::string tagged = "echo:" + MuxStr(std::span(buf.data(), r->size));
    if (!co_await pc->WriteTo(MuxBytes(tagged), r->from)) break;
  }
}

// Dials the Go peer and asks its SOCKS5 front for the marker.
Task<Result<net::ConnPtr>> MuxDialGoPeer(std::uint16_t port, SocksAddr target) {
  const net::Addr to{"tcp", "127.0.0.1", port};
  auto c = co_await TcpConn::Dial(to);
  if (!c) co_return Fail(c.error());
  auto addr = socks5::ParseAddr(target.String());
  // The SOCKS5 exchange is finished before the connection is returned, so the first bytes the
  // multiplexer client writes already travel to the marker destination.
  auto r = co_await socks5::ClientHandshake(**c, *addr, socks5::Command::Connect, std::nullopt);
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(*c));
}

// Sends `size` pseudo-random bytes through an echo stream and checks that they come back
// unchanged. `out` is filled before `done` is raised, so a waiter that sees the count can read the
// result.
Task<void> MuxExchangeInto(std::shared_ptr<Client> client, SocksAddr echo, std::size_t size, unsigned seed,
                           std::string* out, int* done) {
  auto st = co_await client->DialContext(context::Context::Background(), echo);
  if (!st) {
    *out = "dial: " + st.error().Text();
    // A failed dial counts as done too; otherwise the waiting test would sit out its whole time
    // limit.
    ++*done;
    co_return;
  }
  std::string data(size, '\0');
  // A seed per stream gives every stream different data, so bytes delivered to the wrong stream
  // show up as a difference.
  std::mt19937 rng(seed);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto ex = co_await asio::this_coro::executor;
  net::Conn* raw = st->get();
  // Writes in a task of its own while this coroutine reads. Writing everything first could stall
  // both directions, with the echo unable to send because nobody takes its output.
  asio::co_spawn(
      ex, [](net::Conn* c, std::span<const std::byte> d) -> Task<void> { (void)co_await c->Write(d); }(raw, MuxBytes(data)),
      asio::detached);
  auto got = co_await MuxReadN(**st, size);
  *out = got == data ? "same" : "differs: " + got.substr(0, 60);
  (void)(*st)->Close();
  ++*done;
}

struct PeerCase {
  Protocol protocol;
  bool padding;
};

std::string MuxCaseName(const ::testing::TestParamInfo<PeerCase>& info) {
  // Indexed by the Protocol value, so the order must follow the enum. A padded case of kind 1 is
  // named "yamux_padded".
  static const char* const kNames[] = {"smux", "yamux", "h2mux"};
  return std::string(kNames[static_cast<int>(info.param.protocol)]) + (info.param.padding ? "_padded" : "");
}

class MuxGoPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(MuxGoPeer, StreamsAndUdpOverOneConnection) {
  const auto program = testing::MuxPeerProgram();
  // Skips instead of failing, so the remaining tests still give a verdict on a machine that cannot
  // build the peer.
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  const auto port = zentra::testing::FreePort();
  std::vector<std::string> args{program, "-mode", "mux", "-listen", "127.0.0.1:" + std::to_string(port)};
  if (GetParam().padding) args.push_back("-padding");
  zentra::testing::Peer peer(args, port);
  ASSERT_TRUE(peer.Ready());
  RunTask([&](auto ex) -> Task<void> {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = std::make_shared<TcpListener>(std::move(*TcpListener::Listen(ex, any)));
    asio::co_spawn(ex, MuxEchoTcpServe(l), asio::detached);
    const net::Addr udp_any{"udp", "127.0.0.1", 0};
    std::shared_ptr<net::PacketConn> udp(std::move(*net::socket::UdpConn::Listen(ex, udp_any)));
    asio::co_spawn(ex, MuxEchoUdp(udp), asio::detached);
    const auto echo = SocksAddr::FromAddr(l->LocalAddr());

    ClientOptions o;
    o.protocol = GetParam().protocol;
    o.padding = GetParam().padding;
    o.max_connections = 1;
    // Not a coroutine itself: it passes the port and the address on by value, so the dialling
    // coroutine keeps no reference to the caller's address.
    o.dial = [port](const context::Context&, const SocksAddr& to) { return MuxDialGoPeer(port, to); };
    auto client = *Client::New(o);
    // Several large streams at once over one connection.
    constexpr int kStreams = 5;
    // Sized before any task starts, because each task keeps a pointer to its element and a growing
    // vector would move them. The transfers range from 700000 to 704444 bytes.
    std::vector<std::string> results(kStreams);
    int done = 0;
    for (int i = 0; i < kStreams; ++i)
      asio::co_spawn(ex, MuxExchangeInto(client, echo, 700000 + 1111 * i, i, &results[i], &done), asio::detached);
    (void)co_await zentra::testing::WaitUntilAsync([&] { return done >= kStreams; }, std::chrono::seconds(60),
                                                   std::chrono::milliseconds(10));
    for (auto& r : results) EXPECT_EQ(r, "same");
    EXPECT_EQ(client->Dialed(), 1u);
    // A UDP session: packets carry their address, replies their source.
    auto pc = co_await client->ListenPacket(context::Context::Background(), SocksAddr::FromAddr(udp->LocalAddr()));
    EXPECT_TRUE(pc);
    if (pc) {
      const auto to = udp->LocalAddr();
      co_await (*pc)->WriteTo(MuxBytes("ping"), to);
      std::byte buf[64];
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_EQ(r ? MuxStr(std::span(buf, r->size)) : r.error().Text(), "echo:ping");
      if (r) {
        EXPECT_EQ(r->from.port, to.port);
      }
      (void)(*pc)->Close();
    }
    // A destination the peer cannot reach fails with the peer's text.
    auto refused = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 1));
    std::byte b[1];
    // Not `x ? co_await A : B`: g++ 12 destroys such a result twice.
    Result<std::size_t> rr = Fail(ErrBadStreamRequest);
    // A client stream reads the peer's answer at its first read, so DialContext may succeed for a
    // destination that cannot be reached. The error is accepted from either place.
    if (refused)
      rr = co_await (*refused)->Read(b);
    else
      rr = Fail(refused.error());
    EXPECT_FALSE(rr);
    if (!rr) {
      EXPECT_NE(rr.error().Text().find("refused"), std::string::npos) << rr.error().Text();
    }
    // Service tasks are still waiting at this point. The reset ends the sessions, and closing the
    // listener and the UDP socket makes the pending Accept and ReadFrom fail, which ends their
    // loops.
    client->Reset();
    l->Close();
    (void)udp->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, MuxGoPeer,
                         ::testing::Values(PeerCase{Protocol::kSmux, false}, PeerCase{Protocol::kSmux, true},
                                           PeerCase{Protocol::kYamux, false}, PeerCase{Protocol::kYamux, true},
                                           PeerCase{Protocol::kH2Mux, false}, PeerCase{Protocol::kH2Mux, true}),
                         MuxCaseName);

// ---- the session choice, against our own server half through a counting dialer

Task<void> MuxHoldTcp(net::ConnPtr c) {
  std::byte b[64];
  // Discards what arrives and keeps the stream open until a read fails, so that it goes on
  // counting as busy on its connection.
  while (co_await c->Read(b)) {
  }
}

// One row of the choice table: the client's limits, where 0 leaves a limit unset, the number of
// streams opened and held together, and the dials expected afterwards.
struct ChoiceCase {
  const char* name;
  int max_connections, min_streams, max_streams;
  bool brutal;
  int streams;
  std::size_t want_connections;
};

TEST(MuxClient, SessionChoice) {
  const std::vector<ChoiceCase> cases = {
      {"all counts 0: a connection per busy stream", 0, 0, 0, false, 3, 3},
      {"max-connections 2, min-streams 4: four share one", 2, 4, 0, false, 4, 1},
      {"max-connections 2, min-streams 4: the fifth opens a second", 2, 4, 0, false, 5, 2},
      {"max-connections 2, min-streams 4: never a third", 2, 4, 0, false, 12, 2},
      {"max-streams 2", 0, 0, 2, false, 5, 3},
      {"Brutal: one connection", 0, 0, 0, true, 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&](auto ex) -> Task<void> {
      ClientOptions o;
      o.protocol = Protocol::kSmux;
      o.max_connections = c.max_connections;
      o.min_streams = c.min_streams;
      o.max_streams = c.max_streams;
      o.brutal.enabled = c.brutal;
      o.brutal.receive_bps = 1000;
      ServerHandler h;
      h.tcp = [](net::ConnPtr s, SocksAddr) { return MuxHoldTcp(std::move(s)); };
      auto dials = std::make_shared<int>(0);
      auto exec = ex;
      o.dial = [dials, h, exec](const context::Context&, const SocksAddr& to) -> Task<Result<net::ConnPtr>> {
        // `to` arrives by reference and the other values sit in the closure, so all of them are
        // passed as parameters and copied into the coroutine frame. The raw counter pointer relies
        // on the closure, which owns the shared pointer.
        return [](int* dials, ServerHandler h, asio::any_io_executor ex, SocksAddr to) -> Task<Result<net::ConnPtr>> {
          EXPECT_EQ(to.fqdn, kMarkerHost);
          EXPECT_EQ(to.port, kMarkerPort);
          ++*dials;
          auto pair = co_await LoopbackPair();
          asio::co_spawn(ex, ServeConn(std::move(pair->second), h), asio::detached);
          co_return net::ConnPtr(std::move(pair->first));
        }(dials.get(), h, exec, to);
      };
      auto client = *Client::New(o);
      std::vector<net::ConnPtr> held;
      // Opened streams are kept in `held`, so each one still occupies its place when the next is
      // chosen. With max-streams 2, streams 1 and 2 fill the first connection, 3 and 4 the second,
      // and stream 5 opens the third. With max-connections 2 and min-streams 4, the fifth stream
      // finds four on the first connection and opens the second; later ones must share those two.
      for (int i = 0; i < c.streams; ++i) {
        auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 9));
        EXPECT_TRUE(st);
        if (st) held.push_back(std::move(*st));
      }
      EXPECT_EQ(client->Dialed(), c.want_connections);
      // The dialer's own count is compared as well, so the figure the client reports is backed by
      // the connections really made.
      EXPECT_EQ(static_cast<std::size_t>(*dials), c.want_connections);
      // A stream that ends frees its place: the next one reuses it.
      if (c.max_connections == 0 && c.max_streams == 0 && !c.brutal) {
        (void)held.back()->Close();
        // In this case three connections carried one stream each. The close leaves one of them
        // idle, so the fourth stream must take it and the dial count stays at 3.
        auto again = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 9));
        EXPECT_TRUE(again);
        EXPECT_EQ(client->Dialed(), c.want_connections);
        held.push_back(std::move(*again));
      }
      // After a reset every session is gone and a new stream dials anew.
      client->Reset();
      EXPECT_EQ(client->Live(), 0u);
      auto fresh = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 9));
      EXPECT_TRUE(fresh);
      // Dialed() counts all connections opened so far and does not fall with a reset, while Live()
      // does; hence one more than before.
      EXPECT_EQ(client->Dialed(), c.want_connections + 1);
      held.clear();
      fresh->reset();
      client->Reset();
    });
  }
}

Task<Result<net::ConnPtr>> MuxLoopbackDial(ServerHandler h, ServerOptions so = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto pair = co_await LoopbackPair();
  if (!pair) co_return Fail(pair.error());
  // The server half runs on the executor of whoever dials. In tests with two loops the first
  // DialContext therefore settles on which loop both ends of the connection live.
  asio::co_spawn(ex, ServeConn(std::move(pair->second), h, so), asio::detached);
  co_return net::ConnPtr(std::move(pair->first));
}

// Returns the echo or the text of what failed. Nothing is read until the whole text is written, so
// echoed bytes wait in the layers between until then. The text is taken by value because the write
// only views it.
Task<std::string> MuxEchoOnce(std::shared_ptr<Client> client, std::string text) {
  auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 7));
  if (!st) co_return st.error().Text();
  if (!co_await (*st)->Write(MuxBytes(text))) co_return "write failed";
  auto back = co_await MuxReadN(**st, text.size());
  (void)(*st)->Close();
  co_return back;
}

// A stream asked for on another I/O context reaches the session through the
// bridge and works from there.
TEST(MuxClient, StreamsFromAnotherContext) {
  // Declared before the client and the handler, so both loops are destroyed after them.
  zentra::testing::IoLoop home, other;
  ServerHandler h;
  h.tcp = [](net::ConnPtr s, SocksAddr) { return MuxEchoTcp(std::move(s)); };
  ClientOptions o;
  o.protocol = Protocol::kYamux;
  o.max_connections = 1;
  o.dial = [h](const context::Context&, const SocksAddr&) { return MuxLoopbackDial(h); };
  auto client = *Client::New(o);
  // Runs first on purpose: this call opens the session on `home`. The next call then finds an
  // existing session that belongs to a different loop, and the dial count of 1 confirms that it
  // used that one.
  EXPECT_EQ(home.Run(MuxEchoOnce(client, "from home")), "from home");
  EXPECT_EQ(other.Run(MuxEchoOnce(client, "from elsewhere")), "from elsewhere");
  EXPECT_EQ(client->Dialed(), 1u);
  client->Reset();
}

// Everything up to the end of the stream.
Task<Result<std::string>> MuxReadToEnd(net::Conn& c) {
  std::string got;
  // Smaller than the 65536-byte pieces the senders write and no divisor of them, so reads also end
  // in the middle of a piece.
  std::vector<std::byte> buf(40000);
  while (true) {
    auto n = co_await c.Read(buf);
    if (!n) {
      // Only the regular end of the stream completes the result. Any other error is returned as a
      // failure, so a stream that was cut off is not mistaken for a short one.
      if (!n.error().Is(net::ErrEof)) co_return Fail(n.error());
      co_return got;
    }
    got += MuxStr(std::span(buf.data(), *n));
  }
}

// Megabytes both ways on a stream used from another context: the reads take
// the held bytes there, and the end of the stream arrives after all of them.
Task<std::string> MuxFarTransfer(std::shared_ptr<Client> client, std::size_t size) {
  auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 7));
  if (!st) co_return st.error().Text();
  std::string data(size, '\0');
  std::mt19937 rng(7);
  for (auto& ch : data) ch = static_cast<char>(rng());
  auto ex = co_await asio::this_coro::executor;
  net::Conn* raw = st->get();
  asio::co_spawn(
      ex,
      [](net::Conn* c, std::span<const std::byte> d) -> Task<void> {
        // For 3 MiB this makes 48 full pieces; the minimum trims the last piece for sizes that are
        // not a multiple of 65536.
        for (std::size_t off = 0; off < d.size(); off += 65536)
          if (!co_await c->Write(d.subspan(off, std::min<std::size_t>(65536, d.size() - off)))) co_return;
        // The half-close is what ends the exchange: the echo sees the end, closes its own write
        // side, and MuxReadToEnd returns. Without it both sides would go on waiting for data.
        net::CloseWrite(*c);
      }(raw, MuxBytes(data)),
      asio::detached);
  auto read = co_await MuxReadToEnd(**st);
  if (!read) co_return "read: " + read.error().Text();
  const std::string& got = *read;
  (void)(*st)->Close();
  // The number is how many bytes arrived, not the position of the first difference. If it equals
  // the full size, the content is wrong rather than the length.
  co_return got == data ? "same" : "differs at " + std::to_string(got.size());
}

// A read waiting on another context ends at a read deadline set while it
// waits and when the stream is closed under it; between the two, data flows.
Task<std::string> MuxFarWaits(std::shared_ptr<Client> client) {
  auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 7));
  if (!st) co_return st.error().Text();
  // Collects each outcome in order, so a single comparison in the test checks the steps and their
  // sequence.
  std::string log;
  if (!co_await (*st)->Write(MuxBytes("ping"))) co_return "write failed";
  log += co_await MuxReadN(**st, 4);
  auto ex = co_await asio::this_coro::executor;
  net::Conn* raw = st->get();
  asio::co_spawn(
      ex,
      [](net::Conn* c) -> Task<void> {
        // The pause lets the read below start waiting first. The deadline then falls 20 ms after
        // it is set, so that read should end roughly 70 ms from here.
        co_await MuxSleep(50);
        (void)c->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
      }(raw),
      asio::detached);
  std::byte b[16];
  auto r = co_await (*st)->Read(b);
  log += r ? " data" : r.error().Is(net::ErrDeadlineExceeded) ? " deadline" : " " + r.error().Text();
  (void)(*st)->SetReadDeadline(net::kNoDeadline);
  // The deadline was lifted just above; one that has already passed would make the following read
  // fail at once.
  if (!co_await (*st)->Write(MuxBytes("pong"))) co_return "write failed";
  log += " " + co_await MuxReadN(**st, 4);
  asio::co_spawn(
      ex,
      [](net::Conn* c) -> Task<void> {
        co_await MuxSleep(50);
        (void)c->Close();
      }(raw),
      asio::detached);
  // Nothing more is sent, so this read can only end through the Close from the other task. Which
  // error it reports is left open, and any failure is logged as "ended".
  r = co_await (*st)->Read(b);
  log += r ? " data" : " ended";
  co_return log;
}

TEST(MuxClient, LongStreamsAndWaitsFromAnotherContext) {
  for (auto p : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2Mux}) {
    SCOPED_TRACE(static_cast<int>(p));
    zentra::testing::IoLoop home, other;
    ServerHandler h;
    h.tcp = [](net::ConnPtr s, SocksAddr) { return MuxEchoTcp(std::move(s)); };
    ClientOptions o;
    o.protocol = p;
    o.max_connections = 1;
    o.dial = [h](const context::Context&, const SocksAddr&) { return MuxLoopbackDial(h); };
    auto client = *Client::New(o);
    // Opens the session on `home`, so that everything run on `other` below has to cross between
    // the two contexts.
    EXPECT_EQ(home.Run(MuxEchoOnce(client, "opens the session here")), "opens the session here");
    EXPECT_EQ(other.Run(MuxFarTransfer(client, 3 << 20)), "same");
    // HTTP/2 streams keep no deadlines.
    if (p != Protocol::kH2Mux) {
      EXPECT_EQ(other.Run(MuxFarWaits(client)), "ping deadline pong ended");
    }
    EXPECT_EQ(client->Dialed(), 1u);
    client->Reset();
  }
}

// Our client against our own server half, every kind, padded.
TEST(MuxServer, ServesEveryKind) {
  for (auto kind : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2Mux}) {
    SCOPED_TRACE(static_cast<int>(kind));
    zentra::testing::IoLoop loop;
    ServerHandler h;
    h.tcp = [](net::ConnPtr s, SocksAddr) { return MuxEchoTcp(std::move(s)); };
    ClientOptions o;
    o.protocol = kind;
    o.padding = true;
    o.dial = [h](const context::Context&, const SocksAddr&) { return MuxLoopbackDial(h); };
    auto client = *Client::New(o);
    const std::string big(300000, 'm');
    EXPECT_EQ(loop.Run(MuxEchoOnce(client, "hello"), std::chrono::seconds(20)), "hello");
    // Compared as a bool so that a failure does not print two strings of 300000 characters. That
    // size also exceeds what one padded record can carry, since its data length has 16 bits.
    EXPECT_EQ(loop.Run(MuxEchoOnce(client, big), std::chrono::seconds(20)) == big, true);
    client->Reset();
  }
}

Task<void> MuxSinkCount(net::ConnPtr c, std::shared_ptr<std::size_t> got) {
  std::vector<std::byte> buf(65536);
  while (true) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    *got += *n;
  }
}

// Returns the count the sink reached, so after a timeout the test shows how far the upload got.
// `size` should be a multiple of 32768: whole chunks are sent, and 40000, for example, would
// arrive as 65536.
Task<std::size_t> MuxUpload(std::shared_ptr<Client> client, std::size_t size, std::shared_ptr<std::size_t> got) {
  auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 9));
  if (!st) co_return 0;
  const std::vector<std::byte> chunk(32768, std::byte{1});
  for (std::size_t sent = 0; sent < size; sent += chunk.size())
    if (!co_await (*st)->Write(chunk)) break;
  (void)co_await zentra::testing::WaitUntilAsync([&] { return *got >= size; }, zentra::testing::kWaitTimeout,
                                                 std::chrono::milliseconds(10));
  (void)(*st)->Close();
  co_return *got;
}

// A long upload that the far side only reads: flow control keeps it going.
TEST(MuxServer, LongUploadToAReader) {
  for (auto kind : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2Mux}) {
    SCOPED_TRACE(static_cast<int>(kind));
    zentra::testing::IoLoop loop;
    auto got = std::make_shared<std::size_t>(0);
    ServerHandler h;
    h.tcp = [got](net::ConnPtr s, SocksAddr) { return MuxSinkCount(std::move(s), got); };
    ClientOptions o;
    o.protocol = kind;
    o.dial = [h](const context::Context&, const SocksAddr&) { return MuxLoopbackDial(h); };
    auto client = *Client::New(o);
    // A finished write does not mean that the bytes have arrived, so MuxUpload waits for the sink
    // before it closes the stream. 4 MiB in chunks of 32768 bytes takes 128 writes.
    EXPECT_EQ(loop.Run(MuxUpload(client, 4 << 20, got), std::chrono::seconds(20)), std::size_t{4 << 20});
    client->Reset();
  }
}

std::string MuxPattern(std::size_t size) {
  std::string data(size, '\0');
  // The fixed seed lets the sender and the checker each build the same data from the size alone,
  // without sharing a buffer.
  std::mt19937 rng(9);
  for (auto& ch : data) ch = static_cast<char>(rng());
  return data;
}

// Writes the pattern in pieces and closes at once, with no half-close first.
Task<void> MuxSendAndClose(net::ConnPtr c, std::size_t size) {
  const std::string data = MuxPattern(size);
  for (std::size_t off = 0; off < size; off += 65536)
    if (!co_await c->Write(MuxBytes(std::string_view(data).substr(off, 65536)))) break;
  (void)c->Close();
}

Task<std::string> MuxDownload(std::shared_ptr<Client> client, std::size_t size) {
  auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 9));
  if (!st) co_return st.error().Text();
  // This side writes nothing, so no write carries the stream request; it goes out on its own
  // before the first read.
  auto read = co_await MuxReadToEnd(**st);
  if (!read) co_return "read: " + read.error().Text();
  const std::string& got = *read;
  (void)(*st)->Close();
  co_return got == MuxPattern(size) ? "same" : "differs at " + std::to_string(got.size());
}

// Holds the stream on a task of its own and returns at once, as the tunnel
// hands a stream to its relay.
Task<void> MuxHoldDetached(net::ConnPtr c) {
  auto ex = co_await asio::this_coro::executor;
  // The handler's task finishes at once while the stream stays open. The server half must
  // therefore count a stream as served until the stream itself ends, not until its handler
  // returns.
  asio::co_spawn(ex, MuxHoldTcp(std::move(c)), asio::detached);
}

Task<Result<net::ConnPtr>> MuxOpenHeld(std::shared_ptr<Client> client) {
  auto st = co_await client->DialContext(context::Context::Background(), SocksAddr::Parse("127.0.0.1", 8));
  if (!st) co_return Fail(st.error());
  // The request leaves with the first write.
  if (auto w = co_await (*st)->Write(MuxBytes("x")); !w) co_return Fail(w.error());
  co_return std::move(*st);
}

// A server half that hands its streams to another context while one is
// served on the session's own: a lone stream stays, the next ones run there,
// also when the contexts are handed out in turn with the session's own among
// them; an echo goes both ways, and a download written and closed at once
// arrives whole before the stream ends.
TEST(MuxServer, HandsStreamsToAnotherContext) {
  for (auto kind : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2Mux}) {
    SCOPED_TRACE(static_cast<int>(kind));
    zentra::testing::IoLoop home, other;
    const asio::any_io_executor there = other.io.get_executor();
    // Atomic because the handlers raise them from two loops and the test reads them from outside
    // both.
    auto ran_there = std::make_shared<std::atomic<int>>(0), ran_home = std::make_shared<std::atomic<int>>(0);
    ServerHandler h;
    h.tcp = [there, ran_there, ran_home](net::ConnPtr s, SocksAddr to) -> Task<void> {
      ++*(common::coro::RunningIn(there) ? ran_there : ran_home);
      // The destination port selects the behaviour: 8 holds the stream, 7 echoes, and any other,
      // here 9, sends 3 MiB and closes.
      if (to.port == 8) return MuxHoldDetached(std::move(s));
      return to.port == 7 ? MuxEchoTcp(std::move(s)) : MuxSendAndClose(std::move(s), 3 << 20);
    };
    ServerOptions so;
    const asio::any_io_executor own = home.io.get_executor();
    // Even turns name the session's own context, odd turns the other one. With the held stream as
    // the lone first one, the echo is offered `own` on turn 0 and `there` on turn 1, and the
    // download likewise on turns 2 and 3. Each therefore moves only because the server half asks
    // again after getting its own context.
    so.spread = [there, own, turn = std::make_shared<int>(0)] { return (*turn)++ % 2 == 0 ? own : there; };
    ClientOptions o;
    o.protocol = kind;
    o.max_connections = 1;
    o.dial = [h, so](const context::Context&, const SocksAddr&) { return MuxLoopbackDial(h, so); };
    auto client = *Client::New(o);
    // Must stay open through the next two calls: another stream has to be in service for the later
    // ones to be handed away.
    auto held = home.Run(MuxOpenHeld(client));
    ASSERT_TRUE(held);
    const std::string big = MuxPattern(300000);
    EXPECT_EQ(home.Run(MuxEchoOnce(client, big)) == big, true);
    EXPECT_EQ(home.Run(MuxDownload(client, 3 << 20)), "same");
    // One handler at home is the held stream; the two on the other loop are the echo and the
    // download.
    EXPECT_EQ(ran_home->load(), 1);
    EXPECT_EQ(ran_there->load(), 2);
    // The held stream was opened on the home loop, so it is closed there and not from the test's
    // own thread.
    zentra::testing::RunIn(home.io.get_executor(), [&] { (void)(*held)->Close(); });
    client->Reset();
  }
}

TEST(MuxServer, RefusesAClientWithoutPaddingWhenRequired) {
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    const auto hello = SessionRequest(Protocol::kSmux, false);
    // Written before the server half starts; the bytes wait in the socket until ServeConn reads
    // them.
    co_await pair->first->Write(hello);
    ServerOptions so;
    so.padding_required = true;
    // Has no functions set, so the refusal must come before any handler is called: calling an
    // empty std::function throws.
    ServerHandler none;
    auto r = co_await ServeConn(std::move(pair->second), none, so);
    EXPECT_TRUE(!r && r.error().Is(ErrPaddingRequired));
  });
}

// The Go peer's session-layer client against our server half.
class MuxGoClient : public ::testing::TestWithParam<PeerCase> {};

Task<void> MuxServeAll(std::shared_ptr<TcpListener> l, ServerHandler h) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto c = co_await l->Accept();
    if (!c) break;
    // Every connection is served by its own task, so the loop is back at Accept at once. The
    // handler is copied into the coroutine frame and does not depend on this loop's variables.
    asio::co_spawn(ex, [](net::ConnPtr c, ServerHandler h) -> Task<void> { (void)co_await ServeConn(std::move(c), h); }(std::move(*c), h),
                   asio::detached);
  }
}

TEST_P(MuxGoClient, OurServerHalf) {
  const auto program = testing::MuxPeerProgram();
  if (program.empty()) GTEST_SKIP() << "Go or the multiplexer libraries are missing";
  RunTask([&](auto ex) -> Task<void> {
    const net::Addr any{"tcp", "127.0.0.1", 0};
    auto l = std::make_shared<TcpListener>(std::move(*TcpListener::Listen(ex, any)));
    const auto at = l->LocalAddr();
    ServerHandler h;
    // Streams to 127.0.0.1:7 are echoed here.
    h.tcp = [](net::ConnPtr s, SocksAddr to) -> Task<void> {
      EXPECT_EQ(to.String(), "127.0.0.1:7");
      return MuxEchoTcp(std::move(s));
    };
    asio::co_spawn(ex, MuxServeAll(l, h), asio::detached);
    // The value -2 stands for "still running" until the thread stores the program's status. It is
    // atomic because the loop polls it while the other thread writes it.
    auto verdict = std::make_shared<std::atomic<int>>(-2);
    auto said = std::make_shared<std::string>();
    // Error output is merged into the captured text, so the peer's own message appears when the
    // status check fails.
    std::string cmd = program + " -mode mux-client -protocol " + std::to_string(static_cast<int>(GetParam().protocol)) +
                      (GetParam().padding ? " -padding" : "") + " -connect " + at.String() + " 2>&1";
    // RunShell returns only when the program has ended, so it gets a thread of its own. On the
    // loop it would block the very server the program is talking to.
    std::thread client([cmd, verdict, said] {
      auto r = zentra::testing::RunShell(cmd);
      *said = r.output;
      *verdict = r.status;
    });
    // The loop serves the peer's streams while it runs.
    (void)co_await zentra::testing::WaitUntilAsync([&] { return *verdict != -2; }, std::chrono::seconds(60),
                                                   std::chrono::milliseconds(10));
    // `said` is a plain string written by that thread, so it is read only after the join.
    client.join();
    EXPECT_EQ(verdict->load(), 0) << *said;
    // Makes the pending Accept fail, which ends the MuxServeAll loop.
    l->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, MuxGoClient,
                         ::testing::Values(PeerCase{Protocol::kSmux, false}, PeerCase{Protocol::kSmux, true},
                                           PeerCase{Protocol::kYamux, false}),
                         MuxCaseName);

}  // namespace
}  // namespace zentra::transport::mux
