/*
 * Checks the bound packet connection over real loopback UDP sockets for traffic and interface
 * casts, and over an in-memory connection for the local address fallback.
 */
#include "common/net/packet_conn.h"

#include <gtest/gtest.h>

#include "common/net/packet/memory_conn.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"

namespace zentra::common::net {
namespace {

using socket::RunTask;
using socket::UdpConn;

using ::zentra::testing::B;

TEST(BindPacketConn, WritesToTheBoundAddressAndReadsFromAnySender) {
  RunTask([](auto ex) -> Task<void> {
    auto peer = UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    auto stranger = UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    auto local = UdpConn::Listen(ex, Addr{"udp", "127.0.0.1", 0});
    if (!peer || !stranger || !local) co_return;
    const Addr peer_at = (*peer)->LocalAddr();
    // Port 0 let the system choose, so the addresses are read back; this one before `*local` is
    // moved into the wrapper.
    const Addr local_at = (*local)->LocalAddr();
    auto conn = NewBindPacketConn(std::move(*local), peer_at);
    EXPECT_EQ(conn->RemoteAddr(), peer_at);
    EXPECT_EQ(conn->LocalAddr(), local_at);

    co_await conn->Write(B("query"));
    std::byte buf[64];
    auto got = co_await (*peer)->ReadFrom(buf);
    EXPECT_EQ(got ? got->size : 0, 5u);
    EXPECT_EQ(got ? got->from : Addr{}, local_at);

    // The sender here is not the bound remote, so this read succeeds only if `Read` does not
    // filter by source; "reply" gives 5 bytes.
    co_await (*stranger)->WriteTo(B("reply"), local_at);
    auto n = co_await conn->Read(buf);
    EXPECT_EQ(n.value_or(0), 5u);

    // Still the enhanced packet connection it wraps.
    auto* enhanced = dynamic_cast<EnhancePacketConn*>(conn.get());
    EXPECT_NE(enhanced, nullptr);
    EXPECT_EQ(dynamic_cast<ReplaceableReader*>(conn.get()), nullptr);
    EXPECT_EQ(dynamic_cast<ReplaceableWriter*>(conn.get()), nullptr);
  });
}

TEST(BindPacketConn, LocalAddressDefaultsToUnspecified) {
  RunTask([](auto ex) -> Task<void> {
    auto mem = std::make_unique<packet::MemoryPacketConn>(ex);
    // An empty address makes `LocalAddr` take its fallback branch; the remote is only stored, as
    // nothing is sent.
    mem->local = {};
    auto conn = NewBindPacketConn(std::move(mem), Addr{"udp", "127.0.0.1", 53});
    EXPECT_EQ(conn->LocalAddr(), (Addr{"udp", "0.0.0.0", 0}));
    co_return;
  });
}

}  // namespace
}  // namespace zentra::common::net
