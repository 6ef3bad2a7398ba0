// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapter/outbound/tuic.h"

#include <gtest/gtest.h>

namespace zentra::adapter::outbound {
namespace {

// A minimal valid entry with no token, so it stands for the uuid and password form until a test
// sets Token.
TuicOption Entry() {
  TuicOption o;
  o.Name = "t";
  o.Server = "tuic.test";
  o.Port = 443;
  o.UUID = "8e1a2f00-0000-4000-8000-000000000001";
  o.Password = "p";
  return o;
}

// The defaults and sizes as the entry's settings compute them.
TEST(TuicAdapter, SettingsFromTheEntry) {
  // Each row changes a fresh Entry through `set` and lists the sizes and counts expected from it.
  struct Case {
    const char* what;
    std::function<void(TuicOption&)> set;
    // `packet` is written back to the option and is 27 below `frame` in each row, as in 1279 - 27
    // = 1252. `relayed` is what the client uses: 1170 in the rows without a token, the full 1373
    // in the one with a token.
    int frame, packet, relayed;
    std::int64_t budget;
    // A stream count of 50 expects 55 here, and -3 expects a budget and a limit of 1. A given 100
    // matches the default: budget 90, limit 110.
    std::uint64_t incoming;
  };
  const Case cases[] = {
      {"defaults", [](TuicOption&) {}, 1279, 1252, 1170, 90, 110},
      {"large packets v5", [](TuicOption& o) { o.MaxUdpRelayPacketSize = 2000; }, 1400, 1373, 1170, 90, 110},
      {"large packets v4",
       [](TuicOption& o) {
         o.MaxUdpRelayPacketSize = 2000;
         o.Token = "tok";
       },
       1400, 1373, 1373, 90, 110},
      {"frame given", [](TuicOption& o) { o.MaxDatagramFrameSize = 1300; }, 1300, 1273, 1170, 90, 110},
      {"fifty streams", [](TuicOption& o) { o.MaxOpenStreams = 50; }, 1279, 1252, 1170, 50, 55},
      {"one hundred given", [](TuicOption& o) { o.MaxOpenStreams = 100; }, 1279, 1252, 1170, 90, 110},
      {"negative streams", [](TuicOption& o) { o.MaxOpenStreams = -3; }, 1279, 1252, 1170, 1, 1},
  };
  for (const auto& c : cases) {
    auto o = Entry();
    c.set(o);
    auto s = TuicSettingsOf(o);
    // Stops the test on a failed result, since the checks below dereference it.
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->max_datagram_frame_size, c.frame) << c.what;
    EXPECT_EQ(s->quic.max_datagram_frame_size, static_cast<std::uint64_t>(c.frame)) << c.what;
    EXPECT_EQ(s->option.MaxUdpRelayPacketSize, c.packet) << c.what;
    EXPECT_EQ(s->max_udp_relay_packet_size, c.relayed) << c.what;
    EXPECT_EQ(s->stream_budget, c.budget) << c.what;
    EXPECT_EQ(s->quic.max_incoming_streams, c.incoming) << c.what;
    EXPECT_EQ(s->quic.max_incoming_uni_streams, c.incoming) << c.what;
  }

  auto o = Entry();
  o.HeartbeatInterval = -5;
  o.RequestTimeout = -5;
  auto s = TuicSettingsOf(o);
  ASSERT_TRUE(s);
  // A negative heartbeat falls back to ten seconds, while the negative request timeout is kept as
  // given.
  EXPECT_EQ(s->quic.keep_alive_period, std::chrono::seconds(10));
  EXPECT_EQ(s->option.RequestTimeout, -5);
  EXPECT_EQ(s->option.CWND, 32);
  EXPECT_EQ(s->quic.initial_stream_receive_window, 1572864u);
  EXPECT_EQ(s->quic.max_connection_receive_window, 67108864u);
  EXPECT_TRUE(s->quic.enable_datagrams);
  EXPECT_FALSE(s->quic.disable_sni);
  // Only the unset timeout, 0, becomes 8000.
  EXPECT_EQ(TuicSettingsOf(Entry())->option.RequestTimeout, 8000);
  o.DisableSni = true;
  EXPECT_TRUE(TuicSettingsOf(o)->quic.disable_sni);
}

TEST(TuicAdapter, AddressVersionAndRefusals) {
  auto o = Entry();
  // UDPOverStream stays false, so the version is checked even with the feature off.
  o.UDPOverStreamVersion = 3;
  auto bad = NewTuic(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tuic tuic.test:443 unknown udp over stream protocol version: 3");

  o = Entry();
  // Ip replaces Server in the dialed address.
  o.Ip = "127.0.0.9";
  EXPECT_EQ((*NewTuic(o))->Addr(), "127.0.0.9:443");
  o = Entry();
  // An IPv6 literal must gain brackets before the port is joined on.
  o.Server = "::1";
  EXPECT_EQ((*NewTuic(o))->Addr(), "[::1]:443");
  EXPECT_TRUE((*NewTuic(o))->SupportUDP());

  // With a token the uuid is not parsed, so a malformed one is no error.
  o = Entry();
  o.Token = "tok";
  o.UUID = "not a uuid";
  EXPECT_TRUE(NewTuic(o));
}

}  // namespace
}  // namespace zentra::adapter::outbound
