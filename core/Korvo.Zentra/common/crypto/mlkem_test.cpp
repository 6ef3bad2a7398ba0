/*
 * Checks the ML-KEM-768 functions against stored vectors, against themselves and against malformed
 * input. A small parser turns the fixture into one name-to-bytes map per record, and the
 * known-answer test runs each record through key generation, encapsulation and decapsulation with
 * fixed seeds. The round trip uses freshly generated keys, so it can compare only sizes and the
 * two sides' secrets, once per variant.
 */
#include "common/crypto/mlkem.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace zentra::common::crypto {
namespace {

std::string UnhexText(const std::string& h) {
  std::string out;
  // The bound `i + 1` drops an odd last digit; "0aff" gives the bytes 0x0a and 0xff.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The fixture's records: blank-line separated "name hex" lines.
std::vector<std::map<std::string, std::string>> Vectors() {
  std::ifstream in(std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata" / "mlkem768.txt");
  std::vector<std::map<std::string, std::string>> out(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with('#')) continue;
    if (line.empty()) {
      // A new record opens only once the current one has fields, so runs of blank lines add no
      // empty records.
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    const auto sp = line.find(' ');
    out.back()[line.substr(0, sp)] = UnhexText(line.substr(sp + 1));
  }
  // Drops the empty record left by a trailing blank line. A fixture that can't be opened also ends
  // here with no records, which the size check in KnownAnswers catches.
  if (out.back().empty()) out.pop_back();
  return out;
}

TEST(MlKem768, KnownAnswers) {
  const auto vectors = Vectors();
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    const auto kp = MlKem768KeyGen(v.at("d"), v.at("z"));
    EXPECT_EQ(kp.encapsulation_key, v.at("ek"));
    EXPECT_EQ(kp.decapsulation_key, v.at("dk"));
    auto enc = MlKem768Encaps(v.at("ek"), v.at("m"));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->ciphertext, v.at("ct"));
    EXPECT_EQ(enc->shared_secret, v.at("ss"));
    EXPECT_EQ(*MlKem768Decaps(v.at("dk"), v.at("ct")), v.at("ss"));
    // A changed ciphertext gives the implicit-rejection secret.
    std::string bad = v.at("ct");
    bad[0] ^= 1;
    EXPECT_EQ(*MlKem768Decaps(v.at("dk"), bad), v.at("reject"));
  }
}

TEST(MlKem768, RoundTripsBothVariants) {
  for (auto variant : {KemVariant::kMlKem, KemVariant::kKyberRound3}) {
    const auto kp = MlKem768GenerateKey(variant);
    ASSERT_EQ(kp.encapsulation_key.size(), kMlKem768EncapsulationKeySize);
    ASSERT_EQ(kp.decapsulation_key.size(), kMlKem768DecapsulationKeySize);
    auto enc = MlKem768Encapsulate(kp.encapsulation_key, variant);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->ciphertext.size(), kMlKem768CiphertextSize);
    EXPECT_EQ(*MlKem768Decaps(kp.decapsulation_key, enc->ciphertext, variant), enc->shared_secret);
    std::string bad = enc->ciphertext;
    // Decapsulation must still return a value here, just a different secret; a mismatch is not
    // reported as an error.
    bad[100] ^= 0x40;
    EXPECT_NE(*MlKem768Decaps(kp.decapsulation_key, bad, variant), enc->shared_secret);
  }
}

TEST(MlKem768, RefusesMalformedInput) {
  EXPECT_FALSE(MlKem768Encaps(std::string(100, '\0'), std::string(32, '\0')));
  // A coefficient of 4095 (not reduced) fails the modulus check.
  std::string ek(kMlKem768EncapsulationKeySize, '\0');
  // The first 12-bit coefficient is byte 0 plus the low half of byte 1: 0xff | 0x0f << 8 = 4095,
  // above the modulus 3329.
  ek[0] = '\xff';
  ek[1] = '\x0f';
  auto r = MlKem768Encaps(ek, std::string(32, '\0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mlkem: invalid encapsulation key");
  EXPECT_FALSE(MlKem768Decaps(std::string(2400, '\0'), std::string(10, '\0')));
}

}  // namespace
}  // namespace zentra::common::crypto
