/*
 * Checks profile unwrapping, the base64 readers, the random host name and the user agent setter
 * against fixed expectations. The round-trip case reads a YAML fixture, enciphers it through the
 * external openssl tool with the built-in key and IV, and expects the same bytes back, so two
 * separate implementations have to agree. The remaining cases work on literals and need no fixture
 * or tool.
 */
#include "common/convert/convert.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <set>

#include <gtest/gtest.h>

#include "common/base64/base64.h"
#include "common/convert/profile_cipher.h"

namespace zentra::common::convert {
namespace {

const std::filesystem::path kTestdata = std::filesystem::path(QUARN_TEST_SOURCE_DIR) / "testdata";

// Binary mode keeps line endings as they are for the byte comparison. A missing file gives an
// empty string, which the caller rules out first.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Hex(std::string_view s) {
  std::string out;
  // Unsigned, so that byte 0xfb prints as "fb"; as a signed char it could be a negative number.
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Enciphers a fixture with the openssl tool, as the service's tool does.
std::string OpensslEnc(const std::filesystem::path& file, bool base64) {
  const auto& c = detail::kProfileCipher;
  // openssl takes -K and -iv in hexadecimal. "-A" keeps the base64 on a single line.
  std::string cmd = fmt::format("openssl enc -aes-128-cbc -K {} -iv {} -in '{}'{}", Hex(c.Key()), Hex(c.IV()),
                                file.string(), base64 ? " -base64 -A" : "");
  std::string out;
  // Without the tool the shell still starts but nothing reaches standard output, so the result is
  // empty and the caller's assertion reports it.
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

TEST(DecryptConfig, OpensEveryWrapping) {
  const auto file = kTestdata / "profile.yaml";
  const std::string profile = ReadFile(file);
  ASSERT_FALSE(profile.empty());
  EXPECT_EQ(DecryptConfig(profile), profile);
  EXPECT_EQ(DecryptConfig(base64::Encode(profile, base64::Encoding::Std)), profile);
  std::string aesB64 = OpensslEnc(file, true);
  ASSERT_FALSE(aesB64.empty()) << "openssl missing";
  EXPECT_EQ(DecryptConfig(aesB64), profile);
  EXPECT_EQ(DecryptConfig(Hex(OpensslEnc(file, false))), profile);
}

TEST(DecryptConfig, PassesThroughWhatItCannotOpen) {
  const std::string json = R"({"mixed-port":7890,"rule":["MATCH,DIRECT"]})";
  EXPECT_EQ(DecryptConfig(json), json);
  // The comment line takes 121 characters and a line break, so the YAML key starts at offset 122.
  const std::string late = "#" + std::string(120, 'x') + "\nproxies: []\n";
  EXPECT_EQ(DecryptConfig(late), late);
  EXPECT_EQ(DecryptConfig(""), "");
  EXPECT_EQ(DecryptConfig("just text that is nothing"), "just text that is nothing");
}

TEST(ConfigTests, Markers) {
  EXPECT_TRUE(IsYAMLConfig("mixed-port: 7890\n"));
  EXPECT_FALSE(IsYAMLConfig("port: 1"));  // 7 bytes
  EXPECT_TRUE(IsValidConfig("[1,2,3,4]"));
  EXPECT_FALSE(IsValidConfig("{\"a\":1}\n"));
  EXPECT_FALSE(IsValidConfig(""));
}

TEST(AesDecryptCBC, SizeErrorsAndPadding) {
  std::string k(16, 'k');
  // Each error case spoils one argument: key, then IV, then data. The number in the message is
  // that argument's length: 5, 2 and 3.
  EXPECT_EQ(AesDecryptCBC("", "short", k).error().Text(), "crypto/aes: invalid key size 5");
  EXPECT_EQ(AesDecryptCBC("", k, "iv").error().Text(), "crypto/aes: invalid key size 2");
  EXPECT_EQ(AesDecryptCBC("abc", k, k).error().Text(), "crypto/aes: invalid key size 3");
  EXPECT_EQ(*AesDecryptCBC("", k, k), "");
}

TEST(ConvertBase64, LenientAndStrictReaders) {
  EXPECT_EQ(DecodeBase64("aGVs\r\nbG8="), "hello");
  EXPECT_EQ(DecodeBase64("aGVsbG8"), "hello");   // unpadded
  // The sextets 62, 63 and 60 give 24 - 6 = 18 bits: 0xfb, 0xff and two spare zero bits.
  EXPECT_EQ(DecodeBase64("-_8"), "\xfb\xff");     // URL-safe unpadded
  EXPECT_EQ(DecodeBase64("not base64!"), "not base64!");
  EXPECT_EQ(*TryDecodeBase64(""), "");
  EXPECT_FALSE(TryDecodeBase64("%%%"));
}

TEST(RandHost, ShapeAndSuffix) {
  for (int i = 0; i < 50; ++i) {
    std::string h = RandHost();
    // The fixed part is 3 + 3 + 2 + 1 + 8 = 17 characters, which puts the single dash at index 8.
    ASSERT_GT(h.size(), 17u);
    EXPECT_EQ(h.substr(3, 3), "---");
    EXPECT_EQ(h[8], '-');
    bool suffix = false;
    for (const auto& s : HostSuffixes())
      suffix |= h.size() >= s.size() && h.compare(h.size() - s.size(), s.size(), s) == 0 && h.size() == 17 + s.size();
    EXPECT_TRUE(suffix) << h;
  }
  EXPECT_EQ(HostSuffixes().size(), 20u);
  EXPECT_EQ(std::count_if(HostSuffixes().begin(), HostSuffixes().end(), [](auto& s) { return s[0] == '-'; }), 1);
}

TEST(SetUserAgent, KeepsAGivenOneAndPicksFromTheList) {
  Header h{{"User-Agent", {"mine"}}};
  SetUserAgent(h);
  EXPECT_EQ(h["User-Agent"], std::vector<std::string>{"mine"});
  Header e;
  SetUserAgent(e);
  // operator[] adds an empty list when the key is absent, so a missing header fails here on its
  // size.
  ASSERT_EQ(e["User-Agent"].size(), 1u);
  const auto& list = UserAgents();
  EXPECT_EQ(list.size(), 250u);
  EXPECT_EQ(list.front(),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/65.0.3325.162 Safari/537.36");
  // A set drops duplicates, so equal sizes prove that the entries differ.
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
  EXPECT_NE(std::find(list.begin(), list.end(), e["User-Agent"][0]), list.end());
}

}  // namespace
}  // namespace zentra::common::convert
