#include "common/net/socket/udp_conn.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"
#include "testing/bytes.h"

namespace zentra::common::net {
namespace {

using ::zentra::testing::B;

// A released socket gives its port up at once; until it is closed it sends
// nothing (a late reply never leaves from a new port) and a read waits
// instead of seeing an end.
TEST(UdpConn, ReleasedAddressIsFreeAndTheSocketNeitherSendsNorEnds) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    socket::RunTask([host](auto ex) -> Task<void> {
      auto released = socket::UdpConn::Listen(ex, Addr{"udp", host, 0});
      auto peer = socket::UdpConn::Listen(ex, Addr{"udp", host, 0});
      if (!released || !peer) co_return;  // no such loopback here
      const Addr at = (*released)->LocalAddr();
      (*released)->ReleaseAddress();

      auto again = socket::UdpConn::Listen(ex, at);
      EXPECT_TRUE(again) << (again ? "" : again.error().Text());
      if (!again) co_return;
      (void)co_await (*peer)->WriteTo(B("ping"), at);
      std::byte buf[16];
      auto got = co_await (*again)->ReadFrom(buf);
      EXPECT_EQ(got ? got->size : 0, 4u);

      auto sent = co_await (*released)->WriteTo(B("late"), (*peer)->LocalAddr());
      EXPECT_FALSE(sent);
      (void)(*released)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
      auto read = co_await (*released)->ReadFrom(buf);
      EXPECT_FALSE(read);
      if (!read) EXPECT_TRUE(read.error().Is(ErrDeadlineExceeded)) << read.error().Text();

      EXPECT_TRUE((*released)->Close());
      (*released)->ReleaseAddress();  // closed: nothing to do
      EXPECT_EQ((*released)->NativeHandle(), -1);
    });
  }
}

}  // namespace
}  // namespace zentra::common::net
