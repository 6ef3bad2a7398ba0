/*
 * Checks the hash, key agreement and AEAD functions against published or separately computed
 * vectors, and the replay window against a short run of counters. Inputs are mostly written as hex
 * and decoded by small helpers, and most results are compared as lower-case hex, so a failure
 * prints readable bytes. Where two functions must agree, as the counter and whole-nonce forms of
 * ChaCha20-Poly1305 do, the one tied to a vector serves as the reference for the other.
 */
#include "transport/wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/wireguard/noise.h"
#include "transport/wireguard/replay.h"

namespace zentra::transport::wireguard {
namespace {

// Takes two digits at a time, so a last odd digit is dropped: "a1f" gives the single byte a1. A
// pair that does not start with a hex digit makes std::stoi throw, which fails the test.
std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
// Pass at most 64 digits, since the copy is bounded by the input and not by the key. Fewer digits
// leave zeros at the end.
Key KeyOf(std::string_view hex) {
  Key k{};
  auto v = Hex(hex);
  std::copy(v.begin(), v.end(), k.begin());
  return k;
}
// A view without a copy, so the text has to outlive the span; string literals do.
Bytes Str(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// RFC 7693 appendix E's deterministic input sequence.
std::vector<std::uint8_t> SelftestSeq(std::size_t n, std::uint32_t seed) {
  // A Fibonacci-like sum that wraps at 32 bits, of which each step gives its top byte. Seed 0
  // starts from 0 and 1, so its first bytes are zero.
  std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
  std::vector<std::uint8_t> out(n);
  for (auto& o : out) {
    const std::uint32_t t = a + b;
    a = b;
    b = t;
    o = static_cast<std::uint8_t>(t >> 24);
  }
  return out;
}

TEST(WireGuardCrypto, Blake2sRfc7693) {
  EXPECT_EQ(HexOf(Blake2s({Str("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes the same.
  EXPECT_EQ(Blake2s({Str("a"), Str("bc")}), Blake2s({Str("abc")}));
}

TEST(WireGuardCrypto, KeyedBlake2s128) {
  // Keyed 16-byte outputs over the RFC 7693 self-test inputs, computed with
  // Python's BLAKE2s (testdata/vectors.py).
  const std::pair<std::size_t, const char*> cases[] = {{0, "848968b35901e9579a4dbf28df99ec23"},
                                                       {3, "2ebb1878da3405ad981a33065035d375"},
                                                       {64, "3cd4ead7880b8e82de079c1fad3417d4"},
                                                       {65, "ee92c5254c297a88e69a236956b67cee"},
                                                       {255, "9b7c5ffc7770587f9f96323dcc82dcd1"},
                                                       {1024, "94a7b5dacb7b645405e7898a8905592a"}};
  // The key is a 16-byte sequence and each input is seeded with its own length. Lengths 64 and 65
  // fill one BLAKE2s block exactly and go one byte over it.
  const auto key = SelftestSeq(16, 16);
  for (const auto& [n, want] : cases) {
    const auto in = SelftestSeq(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(HexOf(Blake2sMac(key, {in})), want) << n;
  }
}

TEST(WireGuardCrypto, HmacBlake2s) {
  EXPECT_EQ(HexOf(HmacBlake2s(Str("key"), {Str("The quick brown fox jumps over the lazy dog")})),
            "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

TEST(WireGuardCrypto, X25519Rfc7748) {
  Key out{};
  // This scalar is not clamped: its first byte a5 has to become a0 and its last byte c4 has to
  // become 44. The vector therefore matches only if X25519 clamps by itself.
  ASSERT_TRUE(X25519(KeyOf("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     KeyOf("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), out));
  EXPECT_EQ(HexOf(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  const Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(HexOf(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexOf(PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(X25519(alice, PublicKey(bob), out));
  EXPECT_EQ(HexOf(out), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives zeros, which is refused.
  EXPECT_FALSE(X25519(alice, Key{}, out));
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(WireGuardCrypto, ChaChaPolyRfc8439) {
  // RFC 8439 section 2.8.2.
  Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  const auto nonce = Hex("070000004041424344454647");
  std::vector<std::uint8_t> out(kSunscreen.size() + 16);
  AeadSealNonce(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), Str(kSunscreen), ad, out);
  // The last 32 digits are the 16-byte tag; what comes before is as long as the plain text.
  EXPECT_EQ(HexOf(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
            "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
            "d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(WireGuardCrypto, ChaChaPolyCounterNonce) {
  // The transport nonce is four zero bytes, then the counter little-endian.
  Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  const auto nonce = Hex("000000000102030405060708");
  std::vector<std::uint8_t> want(kSunscreen.size() + 16), got(want.size()), kept(want.size());
  // No additional data here, because AeadKey takes none and the three results must be equal.
  AeadSealNonce(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), Str(kSunscreen), {}, want);
  // Eight different bytes in the counter show up a wrong byte order: little-endian turns it into
  // 01 02 … 08, the tail of the nonce above.
  AeadSeal(key, 0x0807060504030201ULL, Str(kSunscreen), {}, got);
  EXPECT_EQ(got, want);
  AeadKey k(key);
  k.Seal(0x0807060504030201ULL, Str(kSunscreen), kept);
  EXPECT_EQ(kept, want);
  std::vector<std::uint8_t> back(kSunscreen.size());
  EXPECT_TRUE(k.Open(0x0807060504030201ULL, kept, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), kSunscreen);
  // One flipped bit in the cipher text, not in the tag, must make both ways of opening refuse.
  kept[3] ^= 1;
  EXPECT_FALSE(k.Open(0x0807060504030201ULL, kept, back));
  EXPECT_FALSE(AeadOpen(key, 0x0807060504030201ULL, kept, {}, back));
}

TEST(WireGuardCrypto, XChaChaPoly) {
  // draft-irtf-cfrg-xchacha, appendix A.3.1.
  Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto nonce = Hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> out(kSunscreen.size() + 16);
  XAeadSeal(key, std::span<const std::uint8_t, 24>(nonce.data(), 24), Str(kSunscreen), ad, out);
  EXPECT_EQ(HexOf(out),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768"
            "812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> back(kSunscreen.size());
  EXPECT_TRUE(XAeadOpen(key, std::span<const std::uint8_t, 24>(nonce.data(), 24), out, ad, back));
  // Here the flipped bit is in the tag itself.
  out.back() ^= 1;
  EXPECT_FALSE(XAeadOpen(key, std::span<const std::uint8_t, 24>(nonce.data(), 24), out, ad, back));
}

TEST(WireGuardReplay, Window) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(0));
  EXPECT_FALSE(w.Accept(0));
  EXPECT_TRUE(w.Accept(5));
  EXPECT_TRUE(w.Accept(3));
  EXPECT_FALSE(w.Accept(3));
  EXPECT_TRUE(w.Accept(5000));
  // The edge of the window: once 5000 is taken, the counter kBits behind it is too old, and the
  // one after that is the oldest still accepted. Check only asks and marks nothing.
  EXPECT_FALSE(w.Check(5000 - ReplayWindow::kBits));
  EXPECT_TRUE(w.Check(5000 - ReplayWindow::kBits + 1));
  EXPECT_TRUE(w.Accept(4999));
  EXPECT_FALSE(w.Accept(4999));
  EXPECT_FALSE(w.Accept(5));  // far behind now
}

}  // namespace
}  // namespace zentra::transport::wireguard
