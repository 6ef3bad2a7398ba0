// Peer segments name only the fields each step sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "transport/wireguard/tcp.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zentra::transport::wireguard::tcp {
namespace {

namespace netip = common::netip;
using std::chrono::milliseconds;

constexpr std::uint32_t kIss = 1000;
// The first data byte is 0xfffff001, so stream offset 4095 has sequence 0 and peer data beyond it
// lies past the wrap.
constexpr std::uint32_t kPeerIss = 0xfffff000;  // wraps during the tests

// Returns the sum unfolded so that calls can be chained over separate pieces. Every piece but the
// last must have an even length, because an odd final byte is padded with a zero on its right.
std::uint64_t TtSum(const std::uint8_t* p, std::size_t n, std::uint64_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  return sum;
}

// What the peer sends: one segment, built as an IP packet independently of
// the code under test.
struct PeerSeg {
  // A step that sets `flags` replaces this default, so it has to name kAck itself if the segment
  // should acknowledge.
  std::uint8_t flags = kAck;
  std::uint32_t seq = 0, ack = 0;
  // This is the raw header field, before any scaling: with a negotiated shift of 3, a value of
  // 1000 means 8000 bytes.
  std::uint16_t wnd = 0xffff;
  std::string payload;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> ws;
  bool sack_ok = false;
  // Left and right edges as absolute sequence numbers; the right edge is one past the last byte
  // held.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;
};

// Lays out options first, because their size fixes the header length, then the IP header, the TCP
// header and the payload, and the checksum last, over everything before it. The source address
// picks the family, so both addresses must be of the same one.
std::vector<std::uint8_t> Build(const PeerSeg& s, const netip::Addr& src, const netip::Addr& dst) {
  std::vector<std::uint8_t> opt;
  if (s.mss) opt.insert(opt.end(), {2, 4, std::uint8_t(*s.mss >> 8), std::uint8_t(*s.mss)});
  // The leading 1 is a no-op that pads the three-byte option to four, keeping the options a whole
  // number of 32-bit words as the header length requires.
  if (s.ws) opt.insert(opt.end(), {1, 3, 3, *s.ws});
  if (s.sack_ok) opt.insert(opt.end(), {1, 1, 4, 2});
  if (!s.sacks.empty()) {
    // Two no-ops plus a length of 2 + 8 per block: two blocks give an option length of 18 and take
    // 20 bytes in all.
    opt.insert(opt.end(), {1, 1, 5, std::uint8_t(2 + 8 * s.sacks.size())});
    for (auto [a, b] : s.sacks)
      for (std::uint32_t v : {a, b})
        opt.insert(opt.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  }
  const bool v4 = src.Is4();
  const std::size_t ip = v4 ? 20 : 40, tl = 20 + opt.size() + s.payload.size();
  std::vector<std::uint8_t> p(ip + tl, 0);
  if (v4) {
    p[0] = 0x45, p[2] = std::uint8_t((ip + tl) >> 8), p[3] = std::uint8_t(ip + tl), p[8] = 64, p[9] = 6;
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
  } else {
    // IPv6 counts only what follows its 40-byte header, whereas the IPv4 length above includes its
    // own 20. A bare five-byte payload gives 25 here and 45 there.
    p[0] = 0x60, p[4] = std::uint8_t(tl >> 8), p[5] = std::uint8_t(tl), p[6] = 6, p[7] = 64;
    std::memcpy(&p[8], src.data(), 16);
    std::memcpy(&p[24], dst.data(), 16);
  }
  std::uint8_t* t = &p[ip];
  t[0] = 0, t[1] = 80, t[2] = 0xc0, t[3] = 0x01;
  for (int i = 0; i < 4; ++i) t[4 + i] = std::uint8_t(s.seq >> (24 - 8 * i)), t[8 + i] = std::uint8_t(s.ack >> (24 - 8 * i));
  t[12] = std::uint8_t((20 + opt.size()) / 4 << 4);
  t[13] = s.flags;
  t[14] = std::uint8_t(s.wnd >> 8), t[15] = std::uint8_t(s.wnd);
  std::memcpy(t + 20, opt.data(), opt.size());
  std::memcpy(t + 20 + opt.size(), s.payload.data(), s.payload.size());
  // The pseudo-header: both addresses, then protocol 6 and the TCP length. Address sizes are even
  // in both families, so the chained sums stay aligned.
  std::uint64_t sum = TtSum(src.data(), src.size());
  sum = TtSum(dst.data(), dst.size(), sum) + 6 + tl;
  sum = TtSum(t, tl, sum);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const std::uint16_t c = static_cast<std::uint16_t>(~sum);
  t[16] = std::uint8_t(c >> 8), t[17] = std::uint8_t(c);
  return p;
}

// A segment the connection sent, copied out of its packet.
struct Out {
  std::uint8_t flags;
  std::uint32_t seq, ack;
  std::uint16_t wnd;
  // An owned copy, since a parsed Segment's payload only points into the packet passed to the
  // callback.
  std::string payload;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> ws;
  bool sack_ok;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;
  std::size_t packet = 0;  // the IP packet's length
};

// Plays the peer and the clock around one Connection. `In` builds a packet, parses it and feeds it
// in; whatever the connection emits in response is parsed by the callback and collected in `out`,
// where tests pick it up with `Take`. All calls use `now`, so time stands still until a test moves
// it.
struct Harness {
  explicit Harness(Config c = {}, bool v6 = false) : now(std::chrono::seconds(100)) {
    c.local = *netip::ParseAddr(v6 ? "fd00::2" : "10.0.0.2");
    c.remote = *netip::ParseAddr(v6 ? "fd00::1" : "10.0.0.1");
    c.local_port = 0xc001;
    c.remote_port = 80;
    // The callback captures `this`, so a Harness must stay where it was constructed. Every
    // outgoing packet has to pass the parser, checksum included, and carry the expected ports
    // before a test sees it.
    conn = std::make_unique<Connection>(c, kIss, [this](Bytes p) {
      auto s = ParseSegment(p);
      ASSERT_TRUE(s) << "an invalid packet left";
      EXPECT_EQ(s->sport, 0xc001);
      EXPECT_EQ(s->dport, 80);
      Out o{s->flags, s->seq, s->ack, s->wnd, std::string(s->payload.begin(), s->payload.end()), s->mss, s->wscale,
            s->sack_ok, {}};
      for (int i = 0; i < s->nsack; ++i) o.sacks.emplace_back(s->sack[i][0], s->sack[i][1]);
      o.packet = p.size();
      out.push_back(std::move(o));
    });
    cfg = c;
  }
  // The peer is the source here, hence remote before local. A failed assertion leaves only this
  // helper, and the test goes on.
  void In(PeerSeg s) {
    auto p = Build(s, cfg.remote, cfg.local);
    auto seg = ParseSegment(p);
    ASSERT_TRUE(seg);
    conn->Input(*seg, now);
  }
  // Peer sequence numbers: data offset `off` of the peer's stream.
  static std::uint32_t P(std::uint32_t off) { return kPeerIss + 1 + off; }
  // The SYN uses up one number, so our first data byte is kIss + 1: U(0) is 1001, and U(n) as an
  // acknowledgement means n bytes arrived.
  static std::uint32_t U(std::uint32_t off) { return kIss + 1 + off; }
  // Completes the handshake with a 10 ms round trip, the first RTT sample, and discards the SYN
  // and our ACK so that tests start with an empty `out`.
  void Establish(std::uint16_t mss = 1000, std::uint8_t ws = 0, bool sack = true) {
    conn->Open(now);
    now += milliseconds(10);
    In({.flags = kSyn | kAck, .seq = kPeerIss, .ack = kIss + 1, .wnd = 0xffff, .mss = mss, .ws = ws, .sack_ok = sack});
    out.clear();
  }
  // Moves the clock the whole way first and then runs what is due, so an overdue timer sees the
  // final time and not its own deadline. Tests that check exact timeouts therefore step right onto
  // each deadline.
  void Advance(milliseconds d) {
    now += d;
    while (conn->NextTimer() <= now) conn->Tick(conn->NextTimer() < now ? now : conn->NextTimer());
  }
  // One read of at most 1 MiB. It may also put a window update into `out`, because reading frees
  // receive buffer.
  std::string ReadAll() {
    std::string s(1 << 20, '\0');
    const std::size_t n = conn->Read(MutBytes(reinterpret_cast<std::uint8_t*>(s.data()), s.size()), now);
    s.resize(n);
    return s;
  }
  // Returns what the connection accepted, which can be less than the string when the send buffer
  // fills.
  std::size_t Write(const std::string& s) {
    return conn->Write(Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), now);
  }
  // Empties `out`, so each call returns only what was sent since the previous one.
  std::vector<Out> Take() { return std::exchange(out, {}); }

  Config cfg;
  TimePoint now;
  std::vector<Out> out;
  std::unique_ptr<Connection> conn;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Steps of 7 visit all 26 letters before repeating: a, h, o, v, c and so on. As 1000 is no
  // multiple of 26, neighbouring 1000-byte segments differ and a swap or a shift shows up.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

TEST(OwnTcp, SynCarriesOptionsAndTheAnswerSetsThem) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> ws;
    bool sack;
    std::uint16_t peer_wnd;
    std::size_t want_mss;
    std::uint32_t want_peer_wnd;
    bool want_scaled_own;  // our later window fields are scaled
  };
  // The windows tell scaled from unscaled: in the second row, applying the peer's shift of 2 to
  // the SYN's window would give 262140 instead of 65535.
  const Case cases[] = {
      {"all options", 1200, 7, true, 5000, 1200, 5000, true},
      {"larger peer MSS is cut to ours", 9000, 2, false, 0xffff, 1360, 0xffff, true},
      {"no options: 536 and no scaling", std::nullopt, std::nullopt, false, 0x8000, 536, 0x8000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.conn->Open(h.now);
    auto syn = h.Take();
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_EQ(syn[0].flags, kSyn);
    EXPECT_EQ(syn[0].seq, kIss);
    EXPECT_EQ(syn[0].mss, 1360);
    // A shift of 6 reaches only 65535 * 64 = 4194240, just short of the 4194304-byte buffer.
    EXPECT_EQ(syn[0].ws, 7);  // 4 MiB of buffer needs a shift of 7
    EXPECT_TRUE(syn[0].sack_ok);
    EXPECT_EQ(syn[0].wnd, 0xffff);
    EXPECT_FALSE(h.conn->Established());
    h.now += milliseconds(5);
    h.In({.flags = kSyn | kAck, .seq = kPeerIss, .ack = kIss + 1, .wnd = c.peer_wnd, .mss = c.mss, .ws = c.ws,
          .sack_ok = c.sack});
    ASSERT_TRUE(h.conn->Established());
    auto ack = h.Take();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].flags, kAck);
    EXPECT_EQ(ack[0].seq, kIss + 1);
    EXPECT_EQ(ack[0].ack, kPeerIss + 1);
    // Scaled, the empty 4 MiB buffer is sent as 32768; without scaling the field is capped at its
    // 16-bit maximum.
    EXPECT_EQ(ack[0].wnd, c.want_scaled_own ? (4u << 20) >> 7 : 0xffffu);
    EXPECT_EQ(h.conn->PeerWindow(), c.want_peer_wnd);  // a SYN's window is not scaled
    // More than the largest MSS in the table, so the first segment is a full one and its size
    // shows the MSS in use.
    h.Write(Pattern(3000));
    auto data = h.Take();
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0].payload.size(), c.want_mss);
  }
}

TEST(OwnTcp, DataBothWaysAndAcknowledgements) {
  Harness h;
  h.Establish(1000, 3);
  const std::string up = Pattern(2500);
  EXPECT_EQ(h.Write(up), 2500u);
  auto segs = h.Take();
  // The peer's MSS of 1000 cuts the data into 1000, 1000 and 500 bytes.
  ASSERT_EQ(segs.size(), 3u);
  std::string seen;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // Each segment must start exactly where the bytes collected so far end, which rules out gaps
    // and overlaps.
    EXPECT_EQ(segs[i].seq, Harness::U(static_cast<std::uint32_t>(seen.size())));
    EXPECT_TRUE(segs[i].flags & kAck);
    seen += segs[i].payload;
  }
  EXPECT_EQ(seen, up);
  EXPECT_EQ(h.conn->BytesInFlight(), 2500u);
  h.now += milliseconds(10);
  h.In({.seq = Harness::P(0), .ack = Harness::U(2500), .wnd = 1000});
  EXPECT_EQ(h.conn->BytesInFlight(), 0u);
  EXPECT_EQ(h.conn->PeerWindow(), 8000u);  // scaled by 2^3
  // With nothing outstanding the retransmission timer must be disarmed, or an idle connection
  // would keep waking its owner.
  EXPECT_EQ(h.conn->NextTimer(), TimePoint::max());

  // Two full segments from the peer: one ACK for both; a short one: at once.
  const std::string down = Pattern(2 * 1360 + 10);
  // Full-sized means our advertised 1360 here; the peer's 1000 limits only what we send.
  h.In({.seq = Harness::P(0), .ack = Harness::U(2500), .payload = down.substr(0, 1360)});
  EXPECT_TRUE(h.Take().empty());
  EXPECT_NE(h.conn->NextTimer(), TimePoint::max());  // the delayed ACK
  h.In({.seq = Harness::P(1360), .ack = Harness::U(2500), .payload = down.substr(1360, 1360)});
  auto acks = h.Take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, Harness::P(2720));
  h.In({.seq = Harness::P(2720), .ack = Harness::U(2500), .payload = down.substr(2720)});
  acks = h.Take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, Harness::P(2730));
  EXPECT_EQ(h.ReadAll(), down);
  // A duplicate is acknowledged again and not delivered twice.
  h.In({.seq = Harness::P(0), .ack = Harness::U(2500), .payload = down.substr(0, 1360)});
  acks = h.Take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, Harness::P(2730));
  EXPECT_EQ(h.conn->Readable(), 0u);
}

TEST(OwnTcp, IPv6PacketsRoundTrip) {
  Harness h(Config{}, true);
  h.Establish(1000);
  h.Write("hello");
  auto segs = h.Take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].payload, "hello");
  h.In({.seq = Harness::P(0), .ack = Harness::U(5), .payload = "world"});
  EXPECT_EQ(h.ReadAll(), "world");
}

TEST(OwnTcp, ThreeDuplicateAcksRetransmitTheHole) {
  for (bool sack : {false, true}) {
    SCOPED_TRACE(sack ? "with SACK" : "without SACK");
    Harness h;
    h.Establish(1000, 0, sack);
    h.Write(Pattern(8000));
    auto segs = h.Take();
    ASSERT_EQ(segs.size(), 8u);
    // Segment 1 (bytes 1000..2000) is lost; 2..4 arrive.
    h.now += milliseconds(10);
    // This one acknowledges new data and so is no duplicate; the three in the loop repeat its
    // number and reach the threshold.
    h.In({.seq = Harness::P(0), .ack = Harness::U(1000)});
    for (std::uint32_t i = 2; i <= 4; ++i) {
      PeerSeg d{.seq = Harness::P(0), .ack = Harness::U(1000)};
      // The block grows with each arrival: 2000..3000, then to 4000, then to 5000, while the
      // cumulative number stays at 1000.
      if (sack) d.sacks = {{Harness::U(2000), Harness::U(1000 * (i + 1))}};
      h.In(d);
    }
    auto re = h.Take();
    ASSERT_FALSE(re.empty());
    EXPECT_EQ(re[0].seq, Harness::U(1000));
    EXPECT_EQ(re[0].payload, segs[1].payload);
    // With SACK, nothing already acknowledged selectively is sent again.
    for (const auto& o : re)
      if (sack) {
        EXPECT_FALSE(o.seq == Harness::U(2000) || o.seq == Harness::U(3000) || o.seq == Harness::U(4000));
      }
    // Covers the resent hole and everything sent after it, so both flight accounting and recovery
    // can finish.
    h.In({.seq = Harness::P(0), .ack = Harness::U(8000)});
    EXPECT_EQ(h.conn->BytesInFlight(), 0u);
    // Undisturbed slow start would add the 8000 acknowledged bytes to a ten-segment window and
    // reach 18000; a reaction to the loss keeps it below that.
    EXPECT_LT(h.conn->CongestionWindow(), 10 * 1000 + 8 * 1000);  // cut back
  }
}

TEST(OwnTcp, SackRecoveryResendsEveryHole) {
  Harness h;
  h.Establish(1000, 0, true);
  h.Write(Pattern(10000));
  // All ten segments leave at once, so the initial congestion window does not hold any back and
  // each hole below has been sent.
  ASSERT_EQ(h.Take().size(), 10u);
  h.now += milliseconds(10);
  // Segments 0 and 5 lost; the rest selectively acknowledged.
  h.In({.seq = Harness::P(0), .ack = Harness::U(0), .sacks = {{Harness::U(1000), Harness::U(5000)}}});
  // Four segments are now reported above byte 5000 as well, as the first report did for byte 0, so
  // each hole has more than three later arrivals as evidence of loss.
  h.In({.seq = Harness::P(0),
        .ack = Harness::U(0),
        .sacks = {{Harness::U(6000), Harness::U(10000)}, {Harness::U(1000), Harness::U(5000)}}});
  auto re = h.Take();
  std::set<std::uint32_t> seqs;
  for (const auto& o : re) seqs.insert(o.seq);
  EXPECT_TRUE(seqs.contains(Harness::U(0)));
  EXPECT_TRUE(seqs.contains(Harness::U(5000)));
  // Exactly the two holes: resending a selectively acknowledged segment would add a third number.
  EXPECT_EQ(seqs.size(), 2u);
  h.In({.seq = Harness::P(0), .ack = Harness::U(10000)});
  EXPECT_EQ(h.conn->BytesInFlight(), 0u);
}

TEST(OwnTcp, RetransmissionTimeoutBacksOffAndGivesUp) {
  Config c;
  c.max_retries = 3;
  Harness h(c);
  h.Establish();
  // The handshake's 10 ms round trip gives the 200 ms floor.
  EXPECT_EQ(h.conn->Rto(), milliseconds(200));
  h.Write("abc");
  ASSERT_EQ(h.Take().size(), 1u);
  // One millisecond short of the deadline, to show that the timer does not fire early; the next
  // step lands on it.
  h.Advance(milliseconds(199));
  EXPECT_TRUE(h.Take().empty());
  h.Advance(milliseconds(1));
  auto re = h.Take();
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0].payload, "abc");
  h.Advance(milliseconds(399));
  EXPECT_TRUE(h.Take().empty());
  h.Advance(milliseconds(1));
  EXPECT_EQ(h.Take().size(), 1u);  // after 400 ms
  h.Advance(milliseconds(800));
  EXPECT_EQ(h.Take().size(), 1u);
  EXPECT_FALSE(h.conn->error());
  // Waits of 200, 400 and 800 ms used up the three retries. When the fourth wait of 1600 ms ends,
  // 3 s after the write, the connection resets instead of sending the data again.
  h.Advance(milliseconds(1600));
  auto last = h.Take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].flags & kRst);
  ASSERT_TRUE(h.conn->error());
  EXPECT_EQ(h.conn->error()->Text(), "connection timed out");
}

TEST(OwnTcp, SynIsRetransmittedAndRefusalIsReported) {
  Harness h;
  h.conn->Open(h.now);
  h.Take();
  // No RTT has been measured yet, so the initial timeout of one second applies.
  h.Advance(milliseconds(1000));
  auto re = h.Take();
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0].flags, kSyn);
  // A reset not answering our SYN is ignored, one that does ends the dial.
  h.In({.flags = kRst | kAck, .seq = 0, .ack = kIss + 7});
  EXPECT_FALSE(h.conn->error());
  // The peer's sequence numbers are still unknown at this stage, so the acknowledgement of our SYN
  // is what ties the reset to this dial.
  h.In({.flags = kRst | kAck, .seq = 0, .ack = kIss + 1});
  ASSERT_TRUE(h.conn->error());
  EXPECT_EQ(h.conn->error()->Text(), "connection refused");
}

TEST(OwnTcp, ReorderedDataIsAcknowledgedSelectivelyAndDeliveredInOrder) {
  Harness h;
  h.Establish(1000, 0, true);
  const std::string d = Pattern(4000);
  h.In({.seq = Harness::P(1000), .ack = Harness::U(0), .payload = d.substr(1000, 1000)});
  h.In({.seq = Harness::P(3000), .ack = Harness::U(0), .payload = d.substr(3000, 1000)});
  auto acks = h.Take();
  // Each out-of-order arrival is answered at once without waiting for the delayed-ACK timer, since
  // the sender counts these duplicates to detect a loss.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].ack, Harness::P(0));
  ASSERT_EQ(acks[1].sacks.size(), 2u);
  // The block holding the latest arrival comes first.
  EXPECT_EQ(acks[1].sacks[0], std::make_pair(Harness::P(3000), Harness::P(4000)));
  EXPECT_EQ(acks[1].sacks[1], std::make_pair(Harness::P(1000), Harness::P(2000)));
  EXPECT_EQ(h.conn->Readable(), 0u);
  EXPECT_EQ(h.conn->OutOfOrderBytes(), 2000u);
  // Fills the first hole and joins the block waiting at 1000, so the acknowledgement jumps to
  // 2000; the next segment joins the last block and takes it to 4000.
  h.In({.seq = Harness::P(0), .ack = Harness::U(0), .payload = d.substr(0, 1000)});
  h.In({.seq = Harness::P(2000), .ack = Harness::U(0), .payload = d.substr(2000, 1000)});
  acks = h.Take();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].ack, Harness::P(2000));
  EXPECT_EQ(acks[1].ack, Harness::P(4000));
  EXPECT_TRUE(acks[1].sacks.empty());
  EXPECT_EQ(h.ReadAll(), d);
  EXPECT_EQ(h.conn->OutOfOrderBytes(), 0u);
}

// While out-of-order data waits, our segments carry SACK blocks; with the
// payload they stay within the MTU (our MSS plus the bare headers): a full
// segment carries only the blocks that fit, a pure ACK all three.
TEST(OwnTcp, SackBlocksNeverTakeASegmentPastTheMtu) {
  struct Case {
    std::size_t write;
    std::size_t blocks;  // on its first data segment
  };
  // With padding, one, two and three blocks take 12, 20 and 28 bytes. A write of 990 leaves 10 and
  // fits none, 980 leaves 20 for two, and 972 leaves 28 for all three.
  const Case cases[] = {{1000, 0}, {990, 0}, {980, 2}, {972, 3}, {100, 3}};
  for (bool v6 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v6 ? "IPv6" : "IPv4") + ", a write of " + std::to_string(c.write));
      Config cfg;
      cfg.mss = 1000;
      Harness h(cfg, v6);
      h.Establish(1400, 0, true);  // the peer takes more than our MTU does
      // 1040 bytes for IPv4 and 1060 for IPv6: the bare headers plus our MSS.
      const std::size_t limit = (v6 ? 40 : 20) + 20 + 1000;
      const std::string d = Pattern(6000);
      // Offset 0 is missing and the pieces do not touch, so three separate blocks stay queued
      // throughout. The last lies beyond the sequence wrap, the other two before it.
      for (std::uint32_t off : {1000u, 3000u, 5000u})
        h.In({.seq = Harness::P(off), .ack = Harness::U(0), .payload = d.substr(off, 500)});
      auto acks = h.Take();
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back().sacks.size(), 3u);
      EXPECT_LE(acks.back().packet, limit);
      const std::string up = Pattern(c.write + 2000);
      EXPECT_EQ(h.Write(up.substr(0, c.write)), c.write);
      auto segs = h.Take();
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].payload, up.substr(0, c.write));
      EXPECT_EQ(segs[0].sacks.size(), c.blocks);
      EXPECT_LE(segs[0].packet, limit);
      // Full segments of a longer write, all within the MTU.
      EXPECT_EQ(h.Write(up.substr(c.write)), 2000u);
      for (const auto& o : h.Take()) {
        EXPECT_LE(o.packet, limit);
        EXPECT_LE(o.payload.size(), 1000u);
      }
    }
  }
}

TEST(OwnTcp, ReceiveBufferBoundsWindowAndOutOfOrderData) {
  Config c;
  c.recv_buffer = 4000;
  Harness h(c);
  h.Establish(1000, 0, true);
  const std::string d = Pattern(6000);
  // Out-of-order data beyond the buffer is not kept.
  h.In({.seq = Harness::P(3000), .ack = Harness::U(0), .payload = d.substr(3000, 2000)});
  EXPECT_EQ(h.conn->OutOfOrderBytes(), 1000u);
  h.In({.seq = Harness::P(0), .ack = Harness::U(0), .payload = d.substr(0, 3000)});
  EXPECT_EQ(h.conn->Readable(), 4000u);
  auto acks = h.Take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack, Harness::P(4000));
  // Unread data fills the buffer, so the advertised window is zero even though all of it is in
  // order and acknowledged.
  EXPECT_EQ(acks.back().wnd, 0);
  // Data into the closed window is dropped and answered.
  h.In({.seq = Harness::P(4000), .ack = Harness::U(0), .payload = d.substr(4000, 1000)});
  EXPECT_EQ(h.conn->Readable(), 4000u);
  acks = h.Take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, Harness::P(4000));
  // The peer's probe (one below the next expected) is answered.
  h.In({.seq = Harness::P(3999), .ack = Harness::U(0)});
  acks = h.Take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].wnd, 0);
  // Reading opens it and tells the peer.
  EXPECT_EQ(h.ReadAll(), d.substr(0, 4000));
  acks = h.Take();
  ASSERT_EQ(acks.size(), 1u);
  // A 4000-byte buffer fits the 16-bit field without scaling, so the value is in plain bytes.
  // Without this update the peer would learn of the room only from its next probe.
  EXPECT_EQ(acks[0].wnd, 4000);
}

TEST(OwnTcp, ZeroWindowIsProbedUntilItOpens) {
  Harness h;
  h.Establish(1000);
  h.Write(Pattern(1000));
  h.Take();
  h.now += milliseconds(10);
  h.In({.seq = Harness::P(0), .ack = Harness::U(1000), .wnd = 0});
  EXPECT_EQ(h.conn->PeerWindow(), 0u);
  // The window is closed, so only one byte goes out as a probe; the other 2999 wait in the send
  // buffer.
  h.Write(Pattern(3000));
  auto probe = h.Take();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].payload.size(), 1u);
  EXPECT_EQ(probe[0].seq, Harness::U(1000));
  // Twenty rounds against a default limit of 12 retries: if answered probes counted as failures,
  // the connection would end in this loop.
  for (int i = 0; i < 20; ++i) {  // well past the retry limit: answered probes keep it alive
    h.Advance(std::chrono::duration_cast<milliseconds>(h.conn->Rto()));
    auto again = h.Take();
    ASSERT_EQ(again.size(), 1u) << i;
    EXPECT_EQ(again[0].seq, Harness::U(1000));
    h.In({.seq = Harness::P(0), .ack = Harness::U(1000), .wnd = 0});
  }
  EXPECT_FALSE(h.conn->error());
  // Acknowledges nothing new and only opens the window, so sending must resume on a window change
  // alone.
  h.In({.seq = Harness::P(0), .ack = Harness::U(1000), .wnd = 0xffff});
  auto flow = h.Take();
  std::size_t bytes = 0;
  for (const auto& o : flow) bytes += o.payload.size();
  // At least, because the probed byte may be sent again with the rest.
  EXPECT_GE(bytes, 3000u);
}

TEST(OwnTcp, SendBufferFillsAndDrains) {
  Config c;
  c.send_buffer = 5000;
  Harness h(c);
  h.Establish(1000);
  // The remaining 3000 bytes are not queued and stay the caller's to offer again.
  EXPECT_EQ(h.Write(Pattern(8000)), 5000u);
  // The data has fitted the windows and left, yet still occupies the buffer: bytes must be kept
  // for retransmission until they are acknowledged.
  EXPECT_EQ(h.conn->WriteRoom(), 0u);
  int woke = 0;
  h.conn->on_writable = [&] { ++woke; };
  h.In({.seq = Harness::P(0), .ack = Harness::U(2000)});
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(h.conn->WriteRoom(), 2000u);
}

TEST(OwnTcp, CloseInEitherOrder) {
  {
    SCOPED_TRACE("we close first");
    Harness h;
    h.Establish();
    h.Write("req");
    h.conn->Shutdown(h.now);
    auto o = h.Take();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[1].flags, kFin | kAck);
    EXPECT_EQ(o[1].seq, Harness::U(3));
    EXPECT_EQ(h.conn->WriteRoom(), 0u);
    // Our FIN takes a number too, so 4 acknowledges three bytes plus the FIN. The peer may still
    // send, because closing our side does not stop receiving.
    h.In({.seq = Harness::P(0), .ack = Harness::U(4), .payload = "resp"});
    h.In({.flags = kFin | kAck, .seq = Harness::P(4), .ack = Harness::U(4)});
    auto acks = h.Take();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, Harness::P(5));
    EXPECT_EQ(h.ReadAll(), "resp");
    EXPECT_TRUE(h.conn->ReadEof());
    // Both FINs are exchanged, but the side that closed first lingers to answer a repeated FIN
    // from the peer; three seconds are enough for that wait to end.
    EXPECT_FALSE(h.conn->Finished());
    h.Advance(std::chrono::seconds(3));
    EXPECT_TRUE(h.conn->Finished());
    EXPECT_FALSE(h.conn->error());
  }
  {
    SCOPED_TRACE("the peer closes first");
    Harness h;
    h.Establish();
    h.In({.flags = kFin | kAck | kPsh, .seq = Harness::P(0), .ack = Harness::U(0), .payload = "bye"});
    auto acks = h.Take();
    ASSERT_EQ(acks.size(), 1u);
    // Three bytes and the FIN make four numbers, acknowledged together.
    EXPECT_EQ(acks[0].ack, Harness::P(4));
    EXPECT_EQ(h.ReadAll(), "bye");
    EXPECT_TRUE(h.conn->ReadEof());
    // We may still send, then close.
    h.Write("last");
    h.conn->Shutdown(h.now);
    auto o = h.Take();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].payload, "last");
    EXPECT_EQ(o[1].flags, kFin | kAck);
    // Four bytes and our FIN are acknowledged, which completes the close in both directions.
    h.In({.seq = Harness::P(4), .ack = Harness::U(5)});
    h.Advance(std::chrono::seconds(3));
    EXPECT_TRUE(h.conn->Finished());
  }
  {
    SCOPED_TRACE("a FIN ahead of a hole waits for it");
    Harness h;
    h.Establish();
    // The FIN sits at offset 6 behind missing bytes 0..3, so it has to be remembered and must not
    // report the end of the stream before the hole is filled.
    h.In({.flags = kFin | kAck, .seq = Harness::P(3), .ack = Harness::U(0), .payload = "def"});
    EXPECT_FALSE(h.conn->ReadEof());
    h.In({.seq = Harness::P(0), .ack = Harness::U(0), .payload = "abc"});
    EXPECT_EQ(h.ReadAll(), "abcdef");
    EXPECT_TRUE(h.conn->ReadEof());
    EXPECT_EQ(h.Take().back().ack, Harness::P(7));
  }
}

TEST(OwnTcp, ResetEndsTheConnectionOnlyInWindow) {
  Harness h;
  h.Establish();
  int woke = 0;
  h.conn->on_readable = [&] { ++woke; };
  // A reset 100 below the next expected byte is outside the receive window and must change
  // nothing; the one at exactly that byte takes effect.
  h.In({.flags = kRst, .seq = Harness::P(0) - 100});
  EXPECT_FALSE(h.conn->error());
  h.In({.flags = kRst, .seq = Harness::P(0)});
  ASSERT_TRUE(h.conn->error());
  EXPECT_EQ(h.conn->error()->Text(), "connection reset by peer");
  EXPECT_TRUE(h.conn->Finished());
  // A reader waiting for data must be woken by the error too, and just once.
  EXPECT_EQ(woke, 1);
  // Aborting sends a reset.
  Harness a;
  a.Establish();
  a.conn->Abort(a.now);
  auto o = a.Take();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].flags & kRst);
  EXPECT_TRUE(a.conn->Finished());
}

TEST(OwnTcp, BadChecksumIsRejected) {
  // Every payload length around the checksum's eight-byte steps, both families.
  for (const char* a : {"10.0.0.1", "fd00::1"}) {
    // With the 20-byte header the summed lengths run from 20 to 59, covering each remainder modulo
    // eight, odd ones included.
    for (std::size_t n = 0; n < 40; ++n) {
      PeerSeg s{.seq = 7, .ack = 9, .payload = Pattern(n)};
      auto p = Build(s, *netip::ParseAddr(a), *netip::ParseAddr(a[0] == 'f' ? "fd00::2" : "10.0.0.2"));
      auto seg = ParseSegment(p);
      ASSERT_TRUE(seg) << a << " " << n;
      EXPECT_EQ(seg->payload.size(), n);
    }
  }
  PeerSeg s{.seq = 1, .ack = 2, .payload = "x"};
  auto p = Build(s, *netip::ParseAddr("10.0.0.1"), *netip::ParseAddr("10.0.0.2"));
  // Shows that the packet is valid as built, so the rejection after one flipped payload bit is due
  // to the checksum.
  EXPECT_TRUE(ParseSegment(p));
  p.back() ^= 1;
  EXPECT_FALSE(ParseSegment(p));
  // The IP header announces 41 bytes, so a 30-byte cut must be refused and not read past its end.
  EXPECT_FALSE(ParseSegment(Bytes(p.data(), 30)));
}

TEST(OwnTcp, LongTransferWithLossArrivesWhole) {
  // Two connections' worth of logic: ours sends a megabyte to a peer that
  // drops every 50th segment and acknowledges with SACK; every byte arrives.
  Harness h;
  // A shift of 7 makes the peer's 0xffff window about 8 MiB, so the congestion window and the
  // losses set the pace.
  h.Establish(1000, 7, true);
  const std::string data = Pattern(1 << 20);
  std::size_t written = 0;
  std::string got;
  std::map<std::uint32_t, std::string> held;  // the peer's reassembly
  std::uint32_t rcv = 0;
  int n = 0;
  for (int round = 0; round < 20000 && got.size() < data.size(); ++round) {
    if (written < data.size()) written += h.Write(data.substr(written, 65536));
    auto segs = h.Take();
    // Nothing left to send means the connection is waiting for a timer, so time is moved on to let
    // a lost tail be retransmitted.
    if (segs.empty()) {
      h.Advance(milliseconds(50));
      continue;
    }
    h.now += milliseconds(1);
    for (const auto& o : segs) {
      if (o.payload.empty()) continue;
      // Retransmissions are counted as well, so a resent segment can be lost again and recovery
      // must cope with that.
      if (++n % 50 == 0) continue;  // lost
      const std::uint32_t off = o.seq - Harness::U(0);
      if (off + o.payload.size() > rcv) held[off] = o.payload;
      while (!held.empty() && held.begin()->first <= rcv) {
        auto [k, v] = *held.begin();
        held.erase(held.begin());
        // Appends only the part beyond `rcv`: with `rcv` at 1500, a piece of 1000 bytes starting
        // at 1000 adds its last 500.
        if (k + v.size() > rcv) {
          got += v.substr(rcv - k);
          rcv = k + static_cast<std::uint32_t>(v.size());
        }
      }
      // One acknowledgement per arriving segment. It lists the three lowest pieces held, unmerged,
      // so with more pieces waiting the sender hears of only some in each one.
      PeerSeg a{.seq = Harness::P(0), .ack = Harness::U(rcv), .wnd = 0xffff};
      for (auto it = held.begin(); it != held.end() && a.sacks.size() < 3; ++it)
        a.sacks.emplace_back(Harness::U(it->first), Harness::U(it->first + static_cast<std::uint32_t>(it->second.size())));
      h.In(a);
    }
  }
  EXPECT_EQ(got.size(), data.size());
  // Compared as a plain condition so that a mismatch does not print two megabyte strings.
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace zentra::transport::wireguard::tcp
