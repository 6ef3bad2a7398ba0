/*
 * Checks HPKE against recorded answers from a text file, then checks which setups are refused. The
 * loader turns the file into one name-to-value map per vector, and the known-answer test takes
 * each map through key derivation, sender setup, two seals, recipient setup and the opens.
 * Contexts count their messages, so the calls have to keep the order the ciphertexts were recorded
 * in.
 */
#include "common/crypto/hpke.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace zentra::common::crypto {
namespace {

std::string FromHex(const std::string& h) {
  std::string out;
  // Takes two digits per byte and drops an odd last digit, so "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::map<std::string, std::string>> HpkeVectors() {
  std::ifstream in(std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata" / "hpke.txt");
  // Starts with one empty map so that the first line has a record to go into. Blank lines close a
  // record only if it holds something, so runs of them add no empty vectors.
  std::vector<std::map<std::string, std::string>> out(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with('#')) continue;
    if (line.empty()) {
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    const auto sp = line.find(' ');
    out.back()[line.substr(0, sp)] = line.substr(sp + 1);
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

TEST(Hpke, KnownAnswers) {
  const auto vectors = HpkeVectors();
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    const auto kdf = static_cast<std::uint16_t>(std::stoi(v.at("kdf")));
    const auto aead = static_cast<std::uint16_t>(std::stoi(v.at("aead")));
    const auto kp = HpkeDeriveKeyPair(FromHex(v.at("ikmR")));
    EXPECT_EQ(kp.private_key, FromHex(v.at("skR")));
    EXPECT_EQ(kp.public_key, FromHex(v.at("pkR")));
    auto s = HpkeContext::SetupBaseS(kdf, aead, kp.public_key, FromHex(v.at("info")), FromHex(v.at("skE")));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Enc(), FromHex(v.at("enc")));
    const std::string aad = FromHex(v.at("aad"));
    EXPECT_EQ(s->Seal(aad, "hello"), FromHex(v.at("ct0"))) << kdf << " " << aead;
    // This matches only as the second seal, because the nonce follows the sequence number.
    EXPECT_EQ(s->Seal(aad, "world"), FromHex(v.at("ct1")));
    auto r = HpkeContext::SetupBaseR(kdf, aead, s->Enc(), kp.private_key, FromHex(v.at("info")));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->Open(aad, FromHex(v.at("ct0"))), "hello");
    // A replay fails and leaves the context where it was.
    EXPECT_FALSE(r->Open(aad, FromHex(v.at("ct0"))));
    EXPECT_EQ(*r->Open(aad, FromHex(v.at("ct1"))), "world");
  }
}

TEST(Hpke, RefusesUnknownSuitesAndBadKeys) {
  const auto kp = HpkeGenerateKeyPair();
  EXPECT_FALSE(HpkeContext::SetupBaseS(0x0009, kHpkeAes128Gcm, kp.public_key, ""));
  EXPECT_FALSE(HpkeContext::SetupBaseS(kHpkeKdfSha256, 0x0009, kp.public_key, ""));
  EXPECT_FALSE(HpkeContext::SetupBaseS(kHpkeKdfSha256, kHpkeAes128Gcm, std::string(32, '\0'), ""));
  EXPECT_TRUE(HpkeSuiteSupported(kHpkeKdfSha512, kHpkeChaCha20Poly1305));
}

}  // namespace
}  // namespace zentra::common::crypto
