/*
 * Sends through the wrapper to a plain socket to inspect the wire format, then sends a
 * header-sized packet back to see how the wrapper reads it. The plain socket decodes nothing, so
 * sizes and header bytes are checked, not the payload.
 */
#include "transport/hysteria/conns/wechat/wechat.h"

#include <gtest/gtest.h>

#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"
#include "testing/io_loop.h"

namespace zentra::transport::hysteria::conns::wechat {
namespace {

using common::net::socket::UdpConn;
using testing::B;

TEST(WeChat, HeaderCounterAndShortPackets) {
  testing::IoLoop loop;
  loop.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto key = obfs::NewXPlusObfuscator("k");
    ObfsWeChatUDPConn a(std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0})), key);
    auto raw = std::move(*UdpConn::Listen(ex, {"udp", "127.0.0.1", 0}));
    const std::uint32_t first = a.NextSN();
    EXPECT_LT(first, 65536u);
    const std::string payload(100, 'p');
    std::array<std::byte, 2048> buf;
    for (std::uint32_t i = 0; i < 2; ++i) {
      EXPECT_EQ((co_await a.WriteTo(B(payload), raw->LocalAddr())).value_or(0), 100u);
      auto r = co_await raw->ReadFrom(buf);
      if (!r) {
        ADD_FAILURE() << r.error().Text();
        co_return;
      }
      EXPECT_EQ(r->size, 13u + 16 + 100);
      const std::uint8_t fixed[] = {0xA1, 0x08};
      EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), fixed[0]);
      EXPECT_EQ(static_cast<std::uint8_t>(buf[1]), fixed[1]);
      const std::uint32_t sn = static_cast<std::uint32_t>(buf[2]) << 24 | static_cast<std::uint32_t>(buf[3]) << 16 |
                               static_cast<std::uint32_t>(buf[4]) << 8 | static_cast<std::uint32_t>(buf[5]);
      // The counter grows by one per packet, starting from the value NextSN gave before the first
      // write.
      EXPECT_EQ(sn, first + i);
      // The length is explicit because the first byte is zero and would otherwise end the string.
      EXPECT_EQ(testing::Text(std::span(buf).subspan(6, 7)), std::string("\x00\x10\x11\x18\x30\x22\x30", 7));
    }
    // 13 bytes or fewer read as an empty packet, without error.
    (void)co_await raw->WriteTo(B("0123456789abc"), a.LocalAddr());
    auto r = co_await a.ReadFrom(buf);
    EXPECT_TRUE(r);
    // A failed read counts as 99, so it cannot pass for an empty packet.
    EXPECT_EQ(r ? r->size : 99u, 0u);
  }());
}

}  // namespace
}  // namespace zentra::transport::hysteria::conns::wechat
