/*
 * Plays initiator and responder against each other in one process, with keys, indices and
 * timestamps pinned so that each run gives the same bytes. One test compares whole messages with
 * fixed hex and checks that the two ends derive matching keys. The others change bytes,
 * identities, the pre-shared key or the mac1 and expect a refusal, or check the cookie exchange
 * and the timestamp encoding.
 */
#include "transport/wireguard/noise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentra::transport::wireguard {
namespace {

// Gives 32 consecutive byte values from `from`, then clamps them into an X25519 private key, so
// the first and last bytes may differ from the plain count.
Key Counting(int from) {
  Key k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(from + i);
  Clamp(k);
  return k;
}

// Computed by testdata/vectors.py, apart from this code: static keys 1..32 and
// 33..64, ephemerals 65..96 and 97..128 (clamped), pre-shared key 129..160,
// timestamp 1700000000.123456789, indices 0x11223344 and 0x55667788.
constexpr char kInitiation[] =
    "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d151ca97ab90159a98b6"
    "7e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa7cf42a18266235860f995f927e8292b2e718f9707"
    "64f10482df32bf23dc24f6c5d9cd695614879ff00000000000000000000000000000000";
// Indices are little-endian on the wire: 0x55667788, the responder's own, appears as 88776655,
// followed by the initiator's as 44332211.
constexpr char kResponse[] =
    "020000008877665544332211244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49accd42706370fefd4d0488e1"
    "42f7ece474851b29435254bf5545def6e0e1b8cc00000000000000000000000000000000";
constexpr char kTransport[] =
    "040000008877665500000000000000009f8f7abbabad8d3fc59afdb71376d950f2d199e3fd24add3ede5adfd195ed769";

// Both ends with their view of each other. The PeerKeys initialisers read `i`, `r` and `psk`, so
// those must stay declared first.
struct Pair {
  Identity i = Identity::From(Counting(1));
  Identity r = Identity::From(Counting(33));
  // Filled by hand and not through Counting, since a pre-shared key is symmetric and must not be
  // clamped.
  Key psk = [] {
    Key k{};
    for (int n = 0; n < 32; ++n) k[n] = static_cast<std::uint8_t>(129 + n);
    return k;
  }();
  PeerKeys i_sees_r = PeerKeys::From(i, r.pub, psk);
  PeerKeys r_sees_i = PeerKeys::From(r, i.pub, psk);
};

TEST(WireGuardNoise, KnownAnswerHandshake) {
  Pair p;
  Initiation init{};
  InitiatorState st;
  ASSERT_TRUE(CreateInitiation(p.i, p.i_sees_r, 0x11223344, Counting(65), Tai64nOf(1700000000123456789ULL), init, st));
  // Without a cookie mac2 stays zero, hence the 32 zero digits that end the expected hex.
  SetMacs(init, p.i_sees_r.mac1_key, std::nullopt);
  EXPECT_EQ(HexOf(init), kInitiation);

  ASSERT_TRUE(CheckMac1(init, p.r.mac1_key));
  auto ci = ConsumeInitiation(p.r, init);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->peer_pub, p.i.pub);
  EXPECT_EQ(ci->timestamp, Tai64nOf(1700000000123456789ULL));
  EXPECT_EQ(ci->peer_index, 0x11223344u);
  Response resp{};
  auto rkeys = CreateResponse(p.r_sees_i, *ci, 0x55667788, Counting(97), resp);
  ASSERT_TRUE(rkeys);
  SetMacs(resp, p.r_sees_i.mac1_key, std::nullopt);
  EXPECT_EQ(HexOf(resp), kResponse);

  ASSERT_TRUE(CheckMac1(resp, p.i.mac1_key));
  auto ikeys = ConsumeResponse(p.i, p.i_sees_r, st, resp);
  ASSERT_TRUE(ikeys);
  // The keys match crosswise: what one end sends with, the other receives with.
  EXPECT_EQ(ikeys->send, rkeys->recv);
  EXPECT_EQ(ikeys->recv, rkeys->send);

  // The first transport message: an IPv4-looking 16-byte payload, counter 0.
  std::vector<std::uint8_t> pkt(16 + 16 + 16);
  // A 16-byte header, 16 bytes of payload and a 16-byte tag make 48 bytes. The header holds the
  // type, the receiver's index and an 8-byte counter, left at zero to agree with the nonce passed
  // to AeadSeal.
  PutLe32(pkt.data(), kTypeTransport);
  PutLe32(pkt.data() + 4, 0x55667788);
  std::uint8_t plain[16] = {0x45};
  AeadSeal(ikeys->send, 0, Bytes(plain, 16), {}, MutBytes(pkt.data() + 16, 32));
  EXPECT_EQ(HexOf(pkt), kTransport);
}

TEST(WireGuardNoise, TamperedMessagesFail) {
  Pair p;
  Initiation init{};
  InitiatorState st;
  ASSERT_TRUE(CreateInitiation(p.i, p.i_sees_r, 7, Counting(65), Tai64nOf(1), init, st));
  SetMacs(init, p.i_sees_r.mac1_key, std::nullopt);
  // One offset in each part: 10 is in the ephemeral key (8-39), 50 in the sealed static key
  // (40-87) and 100 in the sealed timestamp (88-115).
  for (std::size_t at : {10u, 50u, 100u}) {
    Initiation bad = init;
    bad[at] ^= 1;
    EXPECT_FALSE(CheckMac1(bad, p.r.mac1_key)) << at;
    // ConsumeInitiation doesn't look at the macs, so this refusal comes from the decryption
    // itself.
    EXPECT_FALSE(ConsumeInitiation(p.r, bad)) << at;
  }
  // Sent to someone else: neither mac1 nor the static key fit.
  Identity other = Identity::From(Counting(200));
  EXPECT_FALSE(CheckMac1(init, other.mac1_key));
  EXPECT_FALSE(ConsumeInitiation(other, init));
  // A wrong pre-shared key fails the response.
  auto ci = ConsumeInitiation(p.r, init);
  ASSERT_TRUE(ci);
  PeerKeys wrong = PeerKeys::From(p.r, p.i.pub, Key{});
  Response resp{};
  // The responder has nothing to compare its pre-shared key with, so building the response
  // succeeds; the mismatch shows when the initiator opens the tag.
  ASSERT_TRUE(CreateResponse(wrong, *ci, 9, Counting(97), resp));
  EXPECT_FALSE(ConsumeResponse(p.i, p.i_sees_r, st, resp));
}

TEST(WireGuardNoise, CookieReplyAndMac2) {
  Pair p;
  Initiation init{};
  InitiatorState st;
  ASSERT_TRUE(CreateInitiation(p.i, p.i_sees_r, 7, Counting(65), Tai64nOf(1), init, st));
  SetMacs(init, p.i_sees_r.mac1_key, std::nullopt);
  const Mac cookie{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<std::uint8_t, 24> nonce{};
  nonce[0] = 9;
  // The 7 is the index the initiator chose above, which the reply carries back as its receiver.
  auto reply = CreateCookieReply(p.r, 7, cookie, Mac1Of(init), nonce);
  EXPECT_EQ(Le32(reply.data()), kTypeCookie);
  EXPECT_EQ(Le32(reply.data() + 4), 7u);
  auto got = ConsumeCookieReply(p.i_sees_r, reply, Mac1Of(init));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cookie);
  // Bound to the mac1 of the message it answers.
  Mac other = Mac1Of(init);
  other[0] ^= 1;
  EXPECT_FALSE(ConsumeCookieReply(p.i_sees_r, reply, other));
  // mac2 is still zero here, as SetMacs had no cookie before.
  EXPECT_FALSE(CheckMac2(init, cookie));
  // Setting the macs again leaves mac1 as it was, since the bytes before it haven't changed, and
  // fills in mac2.
  SetMacs(init, p.i_sees_r.mac1_key, cookie);
  EXPECT_TRUE(CheckMac1(init, p.r.mac1_key));
  EXPECT_TRUE(CheckMac2(init, cookie));
}

TEST(WireGuardNoise, Tai64n) {
  const auto t = Tai64nOf(1000000001ULL);  // 1 s and 1 ns
  // The first 8 bytes are 2^62 + 1 for the second, the last 4 are the nanosecond.
  EXPECT_EQ(HexOf(t), "400000000000000100000001");
}

}  // namespace
}  // namespace zentra::transport::wireguard
