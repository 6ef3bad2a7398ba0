// g++ 12 misreports the frame deallocation of these test coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "transport/tuic/v5/udp.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/io_loop.h"
#include "transport/tuic/common/connection_testing.h"
#include "transport/tuic/common/wire_testing.h"

namespace zentra::transport::tuic::v5 {
namespace {

// A QUIC connection that records what it is asked to send and refuses
// datagrams above `limit`.
class RecordingConn final : public tuic::fake::FakeConnection {
 public:
  std::vector<Bytes> datagrams;
  std::size_t limit = 1400;

  Result<void> SendDatagram(std::span<const std::byte> data) override {
    if (data.size() > limit) {
      return Fail(Error::WrapAll("too large", {quic::ErrDatagramTooLarge,
                                               Error::WithDetail("too large", quic::DatagramLimit{limit})}));
    }
    datagrams.emplace_back(data.begin(), data.end());
    return {};
  }
  std::size_t MaxDatagramSize() const override { return limit; }

  std::vector<Packet> Packets() const {
    std::vector<Packet> out;
    for (const auto& d : datagrams) out.push_back(*tuic::testing::Parse(d, [](Reader& r) { return ReadPacket(r); }));
    return out;
  }
};

Bytes Payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i * 7 + 1);
  return b;
}

const Address kDest = NewAddressAddrPort({*common::netip::ParseAddr("10.0.0.1"), 53});

struct Sent {
  std::vector<std::size_t> sizes;
  std::vector<int> totals, ids;
  std::vector<std::uint8_t> kinds;
  std::set<std::uint16_t> pkt_ids;
};

Sent Send(RecordingConn& c, std::size_t max_packet, std::size_t payload) {
  zentra::testing::IoLoop loop;
  auto ok = loop.Run(SendPacket(c, 7, UdpRelayMode::kNative, max_packet, Payload(payload), kDest));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
  Sent s;
  for (const auto& p : c.Packets()) {
    s.sizes.push_back(p.SIZE);
    s.totals.push_back(p.FRAG_TOTAL);
    s.ids.push_back(p.FRAG_ID);
    s.kinds.push_back(p.ADDR.TYPE);
    s.pkt_ids.insert(p.PKT_ID);
    EXPECT_EQ(p.ASSOC_ID, 7);
  }
  return s;
}

// Native mode: payloads above the packet size go as fragments of it, the
// destination on fragment 0 only; a datagram the connection refuses is sent
// again as fragments sized from the limit it names.
TEST(TuicV5Udp, FragmentsInNativeMode) {
  {
    RecordingConn c;
    auto s = Send(c, 1170, 3000);
    EXPECT_EQ(s.sizes, (std::vector<std::size_t>{1170, 1170, 660}));
    EXPECT_EQ(s.totals, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(s.ids, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.kinds, (std::vector<std::uint8_t>{kAddressIPv4, kAddressNone, kAddressNone}));
    EXPECT_EQ(s.pkt_ids.size(), 1u);
    // Fixed fields 10, the IPv4 address 7; later fragments 11.
    EXPECT_EQ(c.datagrams[0].size(), 10u + 7 + 1170);
    EXPECT_EQ(c.datagrams[1].size(), 11u + 1170);
  }
  {
    RecordingConn c;
    EXPECT_EQ(Send(c, 1170, 1170).sizes, (std::vector<std::size_t>{1170}));
    EXPECT_EQ(c.Packets()[0].FRAG_TOTAL, 1);
  }
  {
    RecordingConn c;
    EXPECT_EQ(Send(c, 1170, 1171).sizes, (std::vector<std::size_t>{1170, 1}));
  }
  {
    RecordingConn c;
    c.limit = 1027;  // 1000 bytes of payload per fragment
    EXPECT_EQ(Send(c, 1170, 1100).sizes, (std::vector<std::size_t>{1000, 100}));
  }
  {
    RecordingConn c;
    zentra::testing::IoLoop loop;
    auto big = loop.Run(SendPacket(c, 7, UdpRelayMode::kNative, 1170, Payload(65536), kDest));
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().Is(quic::ErrDatagramTooLarge));
    ASSERT_NE(big.error().As<quic::DatagramLimit>(), nullptr);
    EXPECT_EQ(big.error().As<quic::DatagramLimit>()->limit, 65535u);
    EXPECT_TRUE(c.datagrams.empty());
  }
}

Packet Fragment(std::uint16_t pkt, int total, int id, std::string_view data) {
  Packet p;
  p.ASSOC_ID = 1;
  p.PKT_ID = pkt;
  p.FRAG_TOTAL = static_cast<std::uint8_t>(total);
  p.FRAG_ID = static_cast<std::uint8_t>(id);
  p.ADDR = id == 0 ? kDest : Address{kAddressNone, {}, 0};
  p.DATA.assign(reinterpret_cast<const std::byte*>(data.data()),
                reinterpret_cast<const std::byte*>(data.data()) + data.size());
  p.SIZE = static_cast<std::uint16_t>(p.DATA.size());
  return p;
}

std::string Text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Reassembly: any order, the first copy of a fragment stays, a new total
// starts afresh, out-of-range ids are dropped, overdue ids expire, and the
// bags and bytes held are bounded.
TEST(TuicV5Udp, Reassembly) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Defragger d([&] { return now; });

  EXPECT_FALSE(d.Feed(Fragment(1, 3, 2, "cc")));
  EXPECT_FALSE(d.Feed(Fragment(1, 3, 0, "aa")));
  EXPECT_FALSE(d.Feed(Fragment(1, 3, 0, "xx")));  // a second copy
  auto whole = d.Feed(Fragment(1, 3, 1, "bb"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(Text(whole->DATA), "aabbcc");
  EXPECT_EQ(whole->SIZE, 6);
  EXPECT_EQ(whole->FRAG_TOTAL, 1);
  EXPECT_EQ(whole->ADDR.String(), "10.0.0.1:53");
  EXPECT_EQ(d.Bags(), 0u);

  EXPECT_EQ(Text(d.Feed(Fragment(2, 1, 0, "whole"))->DATA), "whole");
  EXPECT_FALSE(d.Feed(Fragment(3, 3, 3, "out of range")));
  EXPECT_EQ(d.Bags(), 0u);

  // Two of three under id 7, then a fragment of a total of 4.
  EXPECT_FALSE(d.Feed(Fragment(7, 3, 0, "a")));
  EXPECT_FALSE(d.Feed(Fragment(7, 3, 1, "b")));
  EXPECT_FALSE(d.Feed(Fragment(7, 4, 0, "A")));
  EXPECT_FALSE(d.Feed(Fragment(7, 3, 2, "c")));  // starts yet another collection
  EXPECT_FALSE(d.Feed(Fragment(7, 3, 1, "b")));
  EXPECT_EQ(Text(d.Feed(Fragment(7, 3, 0, "a"))->DATA), "abc");
  EXPECT_EQ(d.Bags(), 0u);

  // Expiry: 10 s after the last fragment of its id, not before.
  EXPECT_FALSE(d.Feed(Fragment(8, 2, 0, "x")));
  now += std::chrono::seconds(10);
  EXPECT_TRUE(d.Feed(Fragment(8, 2, 1, "y")));
  EXPECT_FALSE(d.Feed(Fragment(9, 2, 0, "x")));
  now += std::chrono::seconds(11);
  EXPECT_FALSE(d.Feed(Fragment(9, 2, 1, "y")));  // the first half expired
  EXPECT_EQ(d.Bags(), 1u);

  // Bounds: the least recently touched id goes first.
  Defragger small(nullptr, DefragLimits{2, 10, std::chrono::seconds(10)});
  EXPECT_FALSE(small.Feed(Fragment(1, 2, 0, "1")));
  EXPECT_FALSE(small.Feed(Fragment(2, 2, 0, "2")));
  EXPECT_FALSE(small.Feed(Fragment(3, 2, 0, "3")));
  EXPECT_EQ(small.Bags(), 2u);
  EXPECT_FALSE(small.Feed(Fragment(1, 2, 1, "1")));  // id 1 was forgotten
  EXPECT_TRUE(small.Feed(Fragment(3, 2, 1, "3")));
  EXPECT_FALSE(small.Feed(Fragment(4, 2, 0, "0123456789A")));  // larger than all the room
  EXPECT_LE(small.Bytes(), 10u);
}

// A unidirectional stream that records what is written to it.
class RecordingStream final : public quic::Stream {
 public:
  explicit RecordingStream(std::shared_ptr<Bytes> written, std::shared_ptr<bool> ended)
      : written_(std::move(written)), ended_(std::move(ended)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(common::net::ErrClosed); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    written_->insert(written_->end(), from.begin(), from.end());
    co_return from.size();
  }
  Result<void> CloseWrite() override {
    *ended_ = true;
    return {};
  }
  Result<void> Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetReadDeadline(common::net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(common::net::Deadline) override { return {}; }
  std::int64_t StreamID() const override { return 2; }
  void CancelWrite(std::uint64_t) override {}
  void CancelRead(std::uint64_t) override {}
  std::size_t Unacked() const override { return 0; }
  quic::ConnStat ConnectionStat() const override { return {}; }

 private:
  std::shared_ptr<Bytes> written_;
  std::shared_ptr<bool> ended_;
};

// A connection whose peer grants `streams` more unidirectional streams.
class StreamCountingConn final : public tuic::fake::FakeConnection {
 public:
  int streams = 0;
  int opened = 0;
  bool waited = false;
  std::shared_ptr<Bytes> written = std::make_shared<Bytes>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);

  Task<Result<quic::StreamPtr>> OpenUniStream(bool wait, common::net::Deadline) override {
    waited = waited || wait;
    if (streams == 0) co_return Fail(quic::ErrStreamLimit);
    --streams;
    ++opened;
    co_return quic::StreamPtr(std::make_unique<RecordingStream>(written, ended));
  }
};

// Closing a client association sends its `Dissociate` on a stream of its own
// before `Close` returns; when the peer allows no further stream the close
// fails at once with that error, and every later `Close` answers the same,
// sending nothing more. The hook and the removal run once either way.
TEST(TuicV5Udp, CloseSendsDissociate) {
  for (int streams : {1, 0}) {
    SCOPED_TRACE(streams);
    zentra::testing::IoLoop loop;
    auto conn = std::make_shared<StreamCountingConn>();
    conn->streams = streams;
    std::vector<std::string> results;
    int removed = 0;
    PacketConnOptions o;
    o.assoc = 0x1234;
    o.conn = conn;
    o.mode = UdpRelayMode::kNative;
    o.input = std::make_shared<PacketInput>(loop.io.get_executor());
    o.on_result = [&](const std::optional<Error>& err) { results.push_back(err ? err->Text() : "ok"); };
    o.on_close = [&] { ++removed; };
    std::vector<Result<void>> closes;
    zentra::testing::RunIn(loop.io.get_executor(), [&] {
      auto pc = NewPacketConn(std::move(o));
      closes.push_back(pc->Close());
      closes.push_back(pc->Close());
    });
    EXPECT_FALSE(conn->waited);
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(closes.size(), 2u);
    if (streams == 1) {
      EXPECT_TRUE(closes[0]);
      EXPECT_TRUE(closes[1]);
      EXPECT_EQ(results, std::vector<std::string>{"ok"});
      EXPECT_TRUE(*conn->ended);
      auto d = tuic::testing::Parse(*conn->written, [](Reader& r) -> Task<Result<Dissociate>> {
        auto head = co_await ReadCommandHead(r);
        if (!head) co_return Fail(head.error());
        co_return co_await ReadDissociateWithHead(*head, r);
      });
      ASSERT_TRUE(d);
      EXPECT_EQ(d->ASSOC_ID, 0x1234);
    } else {
      for (const auto& c : closes) {
        ASSERT_FALSE(c);
        EXPECT_TRUE(c.error().Is(quic::ErrStreamLimit)) << c.error().Text();
      }
      EXPECT_EQ(results, std::vector<std::string>{quic::ErrStreamLimit.Text()});
      EXPECT_EQ(conn->opened, 0);
    }
  }
}

}  // namespace
}  // namespace zentra::transport::tuic::v5
