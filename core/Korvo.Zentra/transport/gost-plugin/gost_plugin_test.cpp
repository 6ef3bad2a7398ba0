// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/gost-plugin/gost_plugin.h"

#include <gtest/gtest.h>

#include "common/net/read_full.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"

namespace zentra::transport::gost_plugin {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;

std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
using ::zentra::testing::B;

Task<std::string> GostReadN(net::Conn& c, std::size_t n) {
  std::string out(n, '\0');
  auto r = co_await net::ReadFull(c, std::as_writable_bytes(std::span(out)));
  co_return r ? out : "error: " + r.error().Text();
}

TEST(GostMux, OneStreamOfItsOwnSession) {
  const auto cfg = MuxConfig();
  EXPECT_EQ(cfg.Version, 1);
  EXPECT_FALSE(cfg.KeepAlive);
  EXPECT_EQ(cfg.MaxFrameSize, 32768u);
  EXPECT_EQ(cfg.MaxReceiveBuffer, 4194304u);
  EXPECT_EQ(cfg.MaxStreamBuffer, 65536u);
  RunTask([&](auto ex) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    auto session = smux::Session::Client(ex, std::move(pair->first), cfg);
    auto one = co_await session->OpenStream();
    MuxConn mux(std::move(*one), session);
    EXPECT_EQ(co_await GostReadN(*peer, 8), std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8));
    // A write longer than one frame goes out in frames of 32768 bytes.
    const std::string big(40000, 'b');
    co_await mux.Write(B(big));
    const auto wire = co_await GostReadN(*peer, 8 + 32768 + 8 + 7232);
    EXPECT_EQ(wire.substr(0, 8), std::string("\x01\x02\x00\x80\x01\x00\x00\x00", 8));
    EXPECT_EQ(wire.substr(8 + 32768, 8), std::string("\x01\x02\x40\x1c\x01\x00\x00\x00", 8));
    // Frames of other streams and keep-alives are dropped; FIN ends reading.
    const std::string in("\x01\x03\x00\x00\x00\x00\x00\x00"
                         "\x01\x02\x02\x00\x03\x00\x00\x00zz"
                         "\x01\x02\x02\x00\x01\x00\x00\x00ok"
                         "\x01\x01\x00\x00\x01\x00\x00\x00",
                         36);
    co_await peer->Write(B(in));
    std::byte b[8];
    auto r = co_await mux.Read(b);
    EXPECT_EQ(r ? S(std::span(b, *r)) : r.error().Text(), "ok");
    auto end = co_await mux.Read(b);
    EXPECT_EQ(end ? "data" : end.error().Text(), "EOF");
    // Closing ends the stream, then the session with its carrier.
    (void)mux.Close();
    EXPECT_TRUE(session->IsClosed());
  });
}

}  // namespace
}  // namespace zentra::transport::gost_plugin
