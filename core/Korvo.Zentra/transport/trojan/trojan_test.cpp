// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"

namespace zentra::transport::trojan {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::byte> B(const Bytes& b) { return std::as_bytes(std::span(b)); }

TEST(Trojan, KeyIsHexSHA224) {
  const auto k = Key("password");
  EXPECT_EQ(std::string(k.begin(), k.end()), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  const auto e = Key("");
  EXPECT_EQ(std::string(e.begin(), e.end()), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST(Trojan, HeaderLayout) {
  const auto key = Key("pw");
  const Bytes addr{1, 1, 2, 3, 4, 0x01, 0xBB};
  const auto h = Header(key, kCommandUDP, addr);
  Bytes want(key.begin(), key.end());
  want.insert(want.end(), {'\r', '\n', 3, 1, 1, 2, 3, 4, 0x01, 0xBB, '\r', '\n'});
  EXPECT_EQ(h, want);
}

// A stream whose writes take a turn of the loop before they go out, as a
// TLS layer's do.
class YieldingWrites final : public common::buf::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return co_await inner().Write(b);
  }
};

// The header leaves once, ahead of everything: with the first write, alone
// for a read that comes first, and once only when a write arrives while that
// read's header is still going out.
TEST(Trojan, HeaderLeavesOnceAheadOfData) {
  const Bytes header{'h', 'e', 'a', 'd'};
  for (const bool read_first : {false, true}) {
    RunTask([&](auto ex) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto& [a, b] = *pair;
      HeaderConn c(std::make_unique<YieldingWrites>(std::move(a)), header);
      if (read_first) {
        asio::co_spawn(
            ex,
            [&c]() -> Task<void> {
              std::vector<std::byte> buf(16);
              (void)co_await c.Read(buf);
            },
            asio::detached);
        co_await asio::post(ex, asio::use_awaitable);  // the read's header write is under way
      }
      EXPECT_TRUE(c.NeedHandshake());  // until the header went out
      const Bytes data{'d', 'a', 't', 'a'};
      auto n = co_await c.Write(B(data));
      EXPECT_FALSE(c.NeedHandshake());
      EXPECT_EQ(n ? *n : 0, data.size());
      std::vector<std::byte> wire(8);
      EXPECT_TRUE(co_await common::net::ReadFull(*b, wire));
      const auto* w = reinterpret_cast<const std::uint8_t*>(wire.data());
      EXPECT_EQ(std::string(w, w + wire.size()), "headdata") << read_first;
      (void)c.Close();
      (void)b->Close();
    });
  }
}

TEST(Trojan, PacketsSplitAt8192AndReadBack) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto& [a, b] = *pair;
    const Bytes addr{1, 127, 0, 0, 1, 0x00, 0x35};
    Bytes payload(8193);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // One frame reports the frame's size; several the payload's.
    auto one = co_await WritePacket(*a, addr, std::span(payload).first(8192));
    EXPECT_EQ(*one, 7 + 4 + 8192u);
    auto two = co_await WritePacket(*a, addr, payload);
    EXPECT_EQ(*two, 8193u);
    // On the wire: address, length, CR LF, payload; 8192 then 1.
    std::vector<std::byte> wire(3 * 11 + 8192 * 2 + 1);
    EXPECT_TRUE(co_await common::net::ReadFull(*b, wire));
    const auto* w = reinterpret_cast<const std::uint8_t*>(wire.data());
    const std::size_t second = 11 + 8192, third = 2 * (11 + 8192);
    EXPECT_EQ(Bytes(w + second, w + second + 11), (Bytes{1, 127, 0, 0, 1, 0, 0x35, 0x20, 0x00, '\r', '\n'}));
    EXPECT_EQ(Bytes(w + third, w + third + 12), (Bytes{1, 127, 0, 0, 1, 0, 0x35, 0x00, 0x01, '\r', '\n', payload[8192]}));

    // Reading back through a packet connection: a short buffer takes the
    // frame in pieces, each with the frame's source.
    PacketConn pc(std::move(b));
    (void)co_await a->Write(std::as_bytes(std::span(wire)));
    std::vector<std::byte> buf(8192), small(300);
    auto r = co_await pc.ReadFrom(buf);
    EXPECT_EQ(r->size, 8192u);
    EXPECT_EQ(r->from.String(), "127.0.0.1:53");
    r = co_await pc.ReadFrom(small);
    EXPECT_EQ(r->size, 300u);
    std::size_t rest = 8192 - 300;
    while (rest > 0) {
      r = co_await pc.ReadFrom(small);
      EXPECT_EQ(r->from.String(), "127.0.0.1:53");
      rest -= r->size;
    }
    r = co_await pc.ReadFrom(buf);
    EXPECT_EQ(r->size, 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), payload[8192]);
  });
}

// Whole frames in pooled blocks, one after another on one stream: addresses
// of every kind (a name as the host), no data for a zero length, a frame
// that fills the block, no check of the separator, and the stream's own
// error at its end. A frame larger than the block is an error, after which
// nothing more is read: the frame behind it never comes out.
TEST(Trojan, WaitReadFromDeliversEveryFrame) {
  struct Frame {
    Bytes addr;
    std::size_t length;
    std::string want_addr;  // empty: the read fails here
  };
  const Bytes v6{4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB};
  const std::vector<Frame> good{
      {{1, 127, 0, 0, 1, 0x00, 0x35}, 100, "127.0.0.1:53"},
      {v6, 1200, "[2001:db8::1]:443"},
      {{3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x1F, 0x90}, 9000, "localhost:8080"},
      {{1, 10, 0, 0, 1, 0, 7}, 0, "10.0.0.1:7"},
      {{1, 10, 0, 0, 3, 0, 9}, 16384, "10.0.0.3:9"},
  };
  for (const std::size_t over : {std::size_t{0}, std::size_t{16385}, std::size_t{65535}}) {
    SCOPED_TRACE(over);
    auto frames = good;
    if (over != 0) {
      frames.push_back({{1, 10, 0, 0, 2, 0, 7}, over, ""});
      frames.push_back({{1, 10, 0, 0, 4, 0, 7}, 5, "10.0.0.4:7"});
    }
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto& [a, b] = *pair;
      Bytes wire;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        wire.insert(wire.end(), f.addr.begin(), f.addr.end());
        wire.insert(wire.end(), {static_cast<std::uint8_t>(f.length >> 8), static_cast<std::uint8_t>(f.length), 'x', 'y'});
        for (std::size_t j = 0; j < f.length; ++j) wire.push_back(static_cast<std::uint8_t>(i + j * 3));
      }
      (void)co_await a->Write(B(wire));
      (void)a->Close();
      PacketConn pc(std::move(b));
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        auto r = co_await pc.WaitReadFrom();
        if (f.want_addr.empty()) {
          EXPECT_TRUE(r.err && r.err->Is(ErrPacketInvalid)) << (r.err ? r.err->Text() : "no error");
          EXPECT_TRUE(r.data.empty());
          co_return;
        }
        SCOPED_TRACE(f.want_addr);
        EXPECT_FALSE(r.err) << r.err->Text();
        EXPECT_EQ(r.addr.String(), f.want_addr);
        EXPECT_EQ(r.data.size(), f.length);
        EXPECT_EQ(static_cast<bool>(r.put), f.length != 0);
        bool same = true;
        for (std::size_t j = 0; j < r.data.size(); ++j)
          same = same && r.data[j] == std::byte(static_cast<std::uint8_t>(i + j * 3));
        EXPECT_TRUE(same);
      }
      auto end = co_await pc.WaitReadFrom();
      EXPECT_TRUE(end.err && end.err->Is(common::net::ErrEof)) << (end.err ? end.err->Text() : "no error");
      EXPECT_TRUE(end.data.empty());
    });
  }
}

TEST(Trojan, ReadPacketErrors) {
  struct Case {
    Bytes wire;
    std::string err;
  };
  const std::vector<Case> cases{
      {{9, 1, 2}, "read addr error"},
      {{3, 3, 'a', '.', 'b', 0, 53, 0, 1, '\r', '\n', 'x'}, "parse addr error"},
      {{1, 127, 0, 0, 1, 0, 53, 0}, "read length error"},
      {{1, 127, 0, 0, 1, 0, 53, 0x20, 0x01, '\r', '\n'}, "packet invalid"},
      {{1, 127, 0, 0, 1, 0, 53, 0, 1, '\r'}, "read crlf error"},
      {{1, 127, 0, 0, 1, 0, 53, 0, 4, '\r', '\n', 'x'}, "read packet error"},
  };
  for (const auto& c : cases) {
    RunTask([&](auto) -> Task<void> {
      auto pair = co_await LoopbackPair();
      auto& [a, b] = *pair;
      (void)co_await a->Write(B(c.wire));
      (void)a->Close();
      std::vector<std::byte> buf(512);
      auto r = co_await ReadPacket(*b, buf);
      EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    });
  }
  // A buffer too small for the address scratch.
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    std::vector<std::byte> buf(100);
    auto r = co_await ReadPacket(*pair->second, buf);
    EXPECT_EQ(r ? "" : r.error().Text(), "read addr error");
  });
}

}  // namespace
}  // namespace zentra::transport::trojan
