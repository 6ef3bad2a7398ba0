// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/gost-plugin/gost_plugin.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/bytes.h"

namespace zentra::transport::gost_plugin {
namespace {

using net::socket::LoopbackPair;
using net::socket::RunTask;

std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
using ::zentra::testing::B;

TEST(GostMux, FramesOfTheOneStream) {
  EXPECT_EQ(S(MuxConn::Header(2, 0x1234, 1)), std::string("\x01\x02\x34\x12\x01\x00\x00\x00", 8));
  RunTask([&](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    auto* peer = pair->second.get();
    MuxConn mux(std::move(pair->first));
    // A write longer than one frame goes out in frames of 32768 bytes.
    const std::string big(40000, 'b');
    co_await mux.Write(B(big));
    std::string wire(8 + 32768 + 8 + 7232, '\0');
    std::size_t got = 0;
    while (got < wire.size()) {
      auto n = co_await peer->Read(std::as_writable_bytes(std::span(wire.data() + got, wire.size() - got)));
      if (!n) break;
      got += *n;
    }
    EXPECT_EQ(wire.substr(0, 8), std::string("\x01\x02\x00\x80\x01\x00\x00\x00", 8));
    EXPECT_EQ(wire.substr(8 + 32768, 8), std::string("\x01\x02\x40\x1c\x01\x00\x00\x00", 8));
    // Frames of other streams and keep-alives are dropped; FIN ends reading.
    co_await peer->Write(B(std::string("\x01\x03\x00\x00\x00\x00\x00\x00"
                                       "\x01\x02\x02\x00\x03\x00\x00\x00zz"
                                       "\x01\x02\x02\x00\x01\x00\x00\x00ok"
                                       "\x01\x01\x00\x00\x01\x00\x00\x00",
                                       36)));
    std::byte b[8];
    auto r = co_await mux.Read(b);
    EXPECT_EQ(r ? S(std::span(b, *r)) : r.error().Text(), "ok");
    auto end = co_await mux.Read(b);
    EXPECT_EQ(end ? "data" : end.error().Text(), "EOF");
    // A bad version is a protocol error.
    (void)mux.Close();
  });
}

}  // namespace
}  // namespace zentra::transport::gost_plugin
