/*
 * Checks the `Utils` methods and the default user agent by comparing results with fixed
 * expectations, mostly in tables of input and wanted output. Where the result is random or depends
 * on the clock, the tests check its shape, length or uniqueness instead. The interface choice is
 * tested on hand-made lists, so the machine's own network plays no part.
 */
#include "app/common/utils.h"

#include "app/common/package_info.h"

#include <gtest/gtest.h>

#include <QFuture>
#include <QPromise>

#include <memory>
#include <regex>
#include <set>

namespace app::common {
namespace {

// The second case reaches the threshold exactly: "ab1" mixes letters and a digit for 3 points.
// "Node-7x" gets 3 for the mix, 2 for the hyphen and 1 for its length with a digit, and the mask
// keeps the original capitals. The last case has a suspicious name but no "[DNS]" before it, so no
// pattern applies.
TEST(UtilsTest, MasksDomainsOfDnsLines) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      // mixed 8-character label under "xyz": 3 + 1 + 2
      {"[DNS] resolve a1b2c3d4.xyz from udp", "[DNS] resolve a***4.*** from udp"},
      {"[DNS] ab1.com --> 1.1.1.1", "[DNS] ***.*** --> 1.***.***.*1"},
      {"[DNS] cache hit Node-7x.Example.org", "[DNS] cache hit N***x.E***e.***"},
      // spared: a listed suffix, all letters, too short, letters under a listed top label
      {"[DNS] resolve x1y2z3.github.com", "[DNS] resolve x1y2z3.github.com"},
      {"[DNS] resolve example.com", "[DNS] resolve example.com"},
      {"[DNS] resolve a.b", "[DNS] resolve a.b"},
      {"[DNS] resolve shop.top", "[DNS] resolve shop.top"},
      {"no dns here a1b2c3d4.xyz", "no dns here a1b2c3d4.xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils().filterSensitiveDomains(c.line), c.want) << c.line;
}

// 172.31 and 172.32 lie on either side of the private range's upper end. "[::1]" is hidden whole
// because it has fewer than four pieces, although it is the loopback address; only IPv4 has an
// exception for local addresses.
TEST(UtilsTest, MasksPublicAddressesOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"127.0.0.1", "127.0.0.1"},
      {"172.16.0.1", "172.16.0.1"},
      {"172.31.255.255", "172.31.255.255"},
      {"192.168.1.10", "192.168.1.10"},
      {"172.32.0.1", "172.***.***.*1"},
      {"169.254.1.1", "169.***.***.*1"},
      {"203.0.113.7", "203.***.***.*7"},
      {"dial [2001:db8:1:2]:443", "dial [2001:****:****:****]:443"},
      {"dial [::1]:53", "dial [****:****:****:****]:53"},
      {"[DEADBEEF] stays", "[DEADBEEF] stays"},
  };
  // The words around each address must come back unchanged, which also covers the copying of text
  // between and after matches.
  for (const auto& c : cases) {
    EXPECT_EQ(utils().filterSensitiveDomains(std::string("from ") + c.in + " ok"),
              std::string("from ") + c.want + " ok");
  }
}

TEST(UtilsTest, IdsAndUuids) {
  // Microseconds since the epoch have 16 digits from 2001 until 2286, so the fixed count holds.
  const std::regex id("[0-9]{16}[a-z]{8}");
  // The literal 4 and the [89ab] check the version and variant bits that `uuidV4` sets.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string a = utils().id();
    const std::string u = utils().uuidV4();
    EXPECT_TRUE(std::regex_match(a, id)) << a;
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    seen.insert(a);
  }
  // Several of the 50 ids may share a microsecond; the random letters then have to keep them
  // apart.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UtilsTest, ChoosesWifiThenIpv4Interfaces) {
  using A = NetInterface::Address;
  // The wanted address is in the worst place, last in its interface and in the last interface, so
  // both the sorting and the IPv4 partition are needed to find it.
  std::vector<NetInterface> ifaces = {
      {"docker0", {{"172.17.0.1", true}}},
      {"enp3s0", {{"fd00::5", false}}},
      {"wlan0", {{"fd00::9", false}, {"192.168.1.20", true}}},
  };
  EXPECT_EQ(Utils::chooseLocalIpAddress(ifaces), "192.168.1.20");
  // With the Wi-Fi interface gone, docker0 wins over enp3s0 because it has an IPv4 address.
  ifaces.pop_back();
  EXPECT_EQ(Utils::chooseLocalIpAddress(ifaces), "172.17.0.1");
  // "en0" ranks first as Wi-Fi but has no address, so the choice moves on to the IPv6 address of
  // "tun0".
  EXPECT_EQ(Utils::chooseLocalIpAddress({{"en0", {}}, {"tun0", {A{"fd00::1", false}}}}), "fd00::1");
  EXPECT_EQ(Utils::chooseLocalIpAddress({}), "");
  EXPECT_TRUE(isWifiInterface({"Wi-Fi 2", {}}));
  EXPECT_TRUE(isWifiInterface({"eth0", {}}));
  EXPECT_FALSE(isWifiInterface({"eth1", {}}));
}

TEST(UtilsTest, LocaleForString) {
  auto zh = utils().getLocaleForString("zh_Hant_TW");
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->languageCode, "zh");
  EXPECT_EQ(zh->scriptCode, QString("Hant"));
  EXPECT_EQ(zh->countryCode, QString("TW"));
  auto en = utils().getLocaleForString("en_US");
  ASSERT_TRUE(en);
  // With two parts the second is the country, so no script may be set.
  EXPECT_FALSE(en->scriptCode);
  EXPECT_EQ(en->countryCode, QString("US"));
  EXPECT_FALSE(utils().getLocaleForString("a_b_c_d"));
  EXPECT_FALSE(utils().getLocaleForString(std::nullopt));
}

// The first two cases swap the order of the parameters: "filename*" wins both times. "no-quotes"
// lacks the "''" and falls back to the quoted name. In the last three the bytes are not valid
// UTF-8: FF and FE each become one U+FFFD, while B6 A9 D4 C4 reads as two Chinese characters,
// whether it comes raw or percent-encoded.
TEST(UtilsTest, FileNameForDisposition) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> want;
  } cases[] = {
      {"attachment; filename=\"plain.yaml\"; filename*=UTF-8''%E4%B8%AD%20x.yaml", "\xE4\xB8\xAD x.yaml"},
      {"attachment; filename*=UTF-8''a%2Bb.yaml; filename=other", "a+b.yaml"},
      {"attachment; filename=profile.yaml", "profile.yaml"},
      {"attachment; filename*=no-quotes; filename=\"fallback name\"", "fallback name"},
      {"inline", std::nullopt},
      {std::nullopt, std::nullopt},
      // Names in other bytes than UTF-8: GBK reads as such, what reads as nothing becomes U+FFFD.
      {"attachment; filename*=UTF-8''%FF%FE.yaml", "\xEF\xBF\xBD\xEF\xBF\xBD.yaml"},
      {"attachment; filename=\"\xB6\xA9\xD4\xC4.yaml\"", "\xE8\xAE\xA2\xE9\x98\x85.yaml"},
      {"attachment; filename*=GBK''%B6%A9%D4%C4.yaml", "\xE8\xAE\xA2\xE9\x98\x85.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils().getFileNameForDisposition(c.header), c.want);
}

// The nines check the carry into a new place. The last number has 20 digits, more than a 64-bit
// integer holds, and works because the digits are raised as text.
TEST(UtilsTest, OverwriteLabel) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Work", "Work(1)"},   {"Work(9)", "Work(10)"},     {"Work(99)", "Work(100)"},
      {"Work(100)", "Work(101)"}, {"Work (2) x", "Work (2) x(1)"},
      {"W(99999999999999999999)", "W(100000000000000000000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils().getOverwriteLabel(c.in), c.want);
}

TEST(UtilsTest, TimeText) {
  // 3723 s is 3600 + 120 + 3.
  EXPECT_EQ(utils().getTimeText(3723000), "01:02:03");
  // Exactly 100 hours is the first value to be capped; the next line, one second less, reaches the
  // same text without the cap.
  EXPECT_EQ(utils().getTimeText(360000000), "99:59:59");
  EXPECT_EQ(utils().getTimeText(359999000), "99:59:59");
  EXPECT_EQ(utils().getTimeText(999), "00:00:00");
  EXPECT_EQ(utils().getTimeText(std::nullopt), "00:00:00");
  // Before zero the minutes and seconds still count up within their hour.
  EXPECT_EQ(utils().getTimeText(-5000), "-1:59:55");
  // A whole negative hour has no remainder, so minutes and seconds are zero.
  EXPECT_EQ(utils().getTimeText(-3600000), "-1:00:00");
  EXPECT_EQ(utils().getDateStringLast2(7), "07");
  EXPECT_EQ(utils().getDateStringLast2(42), "42");
}

// "1.10.0" over "1.9.9" and build 10 over 4 show that parts compare as numbers, not as text. A
// missing patch or build counts as 0, and a fourth dotted part or a second "+" changes nothing.
TEST(UtilsTest, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},     {"1.2.3+4", "1.2.3+10", -1}, {"1.10.0", "1.9.9", 1},
      {"2.0.0+1", "2.0.0", 1}, {"1.2.3.9", "1.2.3.1", 0},   {"1.2.3+5+9", "1.2.3+5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utils().compareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_FALSE(utils().compareVersions("1.x", "1.0"));
  EXPECT_FALSE(utils().compareVersions("1.0+beta", "1.0"));
}

TEST(UtilsTest, LogFileAndRandomString) {
  EXPECT_TRUE(std::regex_match(utils().logFile(), std::regex("Brindor_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.log")));
  const QString s = QString::fromStdString(utils().generateRandomString());
  // QString counts UTF-16 units. Every character the generator uses takes exactly one, so the size
  // equals the number of characters drawn.
  EXPECT_GE(s.size(), 20);
  EXPECT_LE(s.size(), 200);
  for (QChar c : s) {
    const bool ascii = c.isLetterOrNumber() && c.unicode() < 128;
    const bool cjk = c.unicode() >= 0x4E00 && c.unicode() <= 0x9FA5;
    EXPECT_TRUE(ascii || cjk);
  }
}

TEST(UtilsTest, HandleWatchGivesTheTaskResultUnchanged) {
  int runs = 0;
  // A `unique_ptr` cannot be copied, so this compiles only if the result is moved through.
  auto owned = utils().handleWatch([&] {
    ++runs;
    return std::make_unique<int>(7);
  });
  EXPECT_EQ(*owned, 7);
  EXPECT_EQ(runs, 1);

  QPromise<int> promise;
  // The task returns at once with an unfinished future; `handleWatch` must hand it back without
  // waiting, or the test would hang before the promise is fulfilled.
  QFuture<int> pending = utils().handleWatch([&] { return promise.future(); });
  EXPECT_FALSE(pending.isFinished());
  promise.start();
  promise.addResult(3);
  promise.finish();
  EXPECT_EQ(pending.result(), 3);
}

TEST(PackageInfoTest, DefaultUserAgent) {
  EXPECT_EQ(defaultUserAgent("1.4.2"), "Wexmont/v1.4.2 korvo-sorrel Platform/macos");
  // Without a version set by the host, the built one: never "Wexmont/v ".
  EXPECT_TRUE(std::regex_match(defaultUserAgent(appVersion()), std::regex(R"(Wexmont/v\d+\.\d+\.\d+ korvo-sorrel Platform/macos)")))
      << defaultUserAgent(appVersion());
}

}  // namespace
}  // namespace app::common
