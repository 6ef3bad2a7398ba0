/*
 * Checks which sender class a name puts on a connection and how large its windows start. Each
 * table row installs through the public call on a fake connection, then tells the class by
 * dynamic_cast and compares the window sizes. A last step outside the table installs twice on one
 * connection.
 */
#include "transport/tuic/common/congestion.h"

#include <gtest/gtest.h>

#include "transport/tuic/common/connection_testing.h"
#include "transport/tuic/congestion/bbr_sender.h"
#include "transport/tuic/congestion/cubic.h"
#include "transport/tuic/congestion_v2/bbr_sender.h"

namespace zentra::transport::tuic {
namespace {

enum class Kind { kNone, kCubic, kBbrV1, kBbrV2 };

// The controller a name installs on a connection, with its windows: names
// compared exactly, cwnd 0 meaning 32, "cubic" always 32 packets, the first
// BBR counting 1280 bytes a packet whatever P is.
TEST(SetCongestionController, NamesTable) {
  struct Case {
    const char* name;
    int cwnd;
    std::uint16_t p;
    Kind kind;
    std::int64_t window, max_window;  // max_window: second-generation BBR only
  };
  // Expected windows are in bytes: cwnd 0 at P 1280 gives 32 × 1280 = 40960. Rows with P 1400 or
  // 1200 tell apart the controllers that scale with P and the one that does not.
  const Case cases[] = {
      {"bbr", 0, 1280, Kind::kBbrV2, 40960, 20000 * 1280},
      {"bbr", 10, 1400, Kind::kBbrV2, 14000, 20000 * 1400},
      {"bbr_zentra_v2", 0, 1252, Kind::kBbrV2, 32 * 1252, 20000 * 1252},
      {"cubic", 100, 1280, Kind::kCubic, 40960, 0},
      {"new_reno", 0, 1400, Kind::kCubic, 32 * 1400, 0},
      {"bbr_zentra_v1", 0, 1280, Kind::kBbrV1, 40960, 0},
      {"bbr_zentra_v1", 0, 1400, Kind::kBbrV1, 40960, 0},
      {"bbr_zentra_v1", 64, 1200, Kind::kBbrV1, 64 * 1280, 0},
      {"BBR", 0, 1280, Kind::kNone, 0, 0},
      {"Cubic", 0, 1280, Kind::kNone, 0, 0},
      {"cubic ", 0, 1280, Kind::kNone, 0, 0},
      {"", 0, 1280, Kind::kNone, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\" cwnd " + std::to_string(c.cwnd) + " P " + std::to_string(c.p));
    // A new connection for each row, so a name that installs nothing is seen as null and not as
    // the previous row's controller.
    fake::FakeConnection conn;
    SetCongestionController(conn, c.name, c.cwnd, c.p);
    auto* got = conn.controller.get();
    switch (c.kind) {
      // Skips the window check below, which would dereference null.
      case Kind::kNone: EXPECT_EQ(got, nullptr); continue;
      // CUBIC and New Reno share this class, so the cast does not tell one from the other.
      case Kind::kCubic: ASSERT_NE(dynamic_cast<congestion::CubicSender*>(got), nullptr); break;
      case Kind::kBbrV1: {
        auto* s = dynamic_cast<congestion::BbrSender*>(got);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->RecoveryWindow(), 12800000);
        break;
      }
      case Kind::kBbrV2: {
        auto* s = dynamic_cast<congestion_v2::BbrSender*>(got);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->MaxCongestionWindow(), c.max_window);
        break;
      }
    }
    EXPECT_EQ(got->GetCongestionWindow(), c.window);
  }
  // A second call replaces the controller.
  fake::FakeConnection conn;
  SetCongestionController(conn, "cubic", 0);
  SetCongestionController(conn, "bbr", 0);
  EXPECT_NE(dynamic_cast<congestion_v2::BbrSender*>(conn.controller.get()), nullptr);
}

}  // namespace
}  // namespace zentra::transport::tuic
