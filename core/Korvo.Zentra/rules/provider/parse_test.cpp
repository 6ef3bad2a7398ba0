/*
 * Feeds RulesParse and DecompressBounded small inputs and checks what they accept and how they
 * word a refusal. Domain cases go through ParseDomains, whose filled strategy is then asked for
 * its count and its hosts; classical and address rules are judged by matching metadata. Binary
 * inputs are built from the inside out: a set is serialised, Vkt() puts the header before it and
 * Zstd() packs the result, so a case can spoil one layer and leave the others whole. The binary
 * tests need a shell and the zstd program.
 */
#include "rules/provider/parse.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rules/parser.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/shell.h"

namespace zentra::rules::provider {
namespace {

namespace netip = ::zentra::common::netip;
using constant::provider::RuleBehavior;

std::shared_ptr<DomainStrategy> Domains() { return std::make_shared<DomainStrategy>(); }

Result<std::shared_ptr<DomainStrategy>> ParseDomains(std::string_view text, RuleFormat format) {
  auto r = RulesParse(text, Domains(), format);
  if (!r) return Fail(r.error());
  return std::static_pointer_cast<DomainStrategy>(*r);
}

bool Has(const DomainStrategy& s, const char* host) { return s.Set() && s.Set()->Has(host); }

struct TextCase {
  const char* name;
  RuleFormat format;
  std::string input;
  // Entries kept, not hosts matched: `+.b.com` is one entry though it covers both b.com and
  // x.b.com. Not looked at when `error` is set.
  std::int64_t count;
  std::vector<const char*> hosts;  // all must match
  const char* error = nullptr;
};

// Some rows differ from another in one detail only: `payload: [unclosed` without a line end is
// reported as a missing field, yet `payload: [a.com]` without one parses. In the text format no
// line is a header, so `<html>`, `payload: 5` and `k.com` make 3 entries.
TEST(RulesParse, YamlAndText) {
  const TextCase cases[] = {
      {"empty yaml", RuleFormat::YamlRule, "", 0, {}},
      {"only comments and blank lines", RuleFormat::YamlRule, "# only\n\n  # more\n", 0, {}},
      {"no header, every line ended", RuleFormat::YamlRule, "# only\n\nfoo\n", 0, {}, "file must have a `payload` field"},
      {"html error page", RuleFormat::YamlRule,
       "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>bad gateway</body>\n</html>\n", 0, {},
       "file must have a `payload` field"},
      {"nested flow never closed", RuleFormat::YamlRule, "payload: [[[\n  - '10.0.0.0/8\n", 0, {}, "invalid yaml: "},
      {"flow never closed, no line end", RuleFormat::YamlRule, "payload: [unclosed", 0, {},
       "file must have a `payload` field"},
      {"payload a number", RuleFormat::YamlRule, "payload: 5\n", 0, {}, "`payload` is not a list"},
      {"payload a map", RuleFormat::YamlRule, "payload: {a: b}\n", 0, {}, "`payload` is not a list"},
      {"rules a text", RuleFormat::YamlRule, "rules: a.com\n", 0, {}, "`rules` is not a list"},
      {"flow list", RuleFormat::YamlRule, "payload: [a.com, '+.b.com']\n", 2, {"a.com", "x.b.com"}},
      {"flow list, no line end", RuleFormat::YamlRule, "payload: [a.com]", 1, {"a.com"}},
      {"empty flow list", RuleFormat::YamlRule, "payload: []\n", 0, {}},
      {"header only", RuleFormat::YamlRule, "payload:\n", 0, {}},
      {"cut inside the last item", RuleFormat::YamlRule, "payload:\n  - a.com\n  - 'b.co", 0, {},
       "invalid yaml: the last line is cut short"},
      {"text is read as text", RuleFormat::TextRule, "<html>\npayload: 5\nk.com\n", 3, {"k.com"}},
      {"no header, last line open", RuleFormat::YamlRule, "# only\nfoo", 0, {}, "file must have a `payload` field"},
      {"payload", RuleFormat::YamlRule,
       "payload:\n  - a.com\n  # an indented comment\n\n  - '+.b.com'\n  - \"c.com\" # trailing\n  - d.com", 4,
       {"a.com", "x.b.com", "b.com", "c.com", "d.com"}},
      {"rules header", RuleFormat::YamlRule, "# head\nrules:\n  - a.com\n  - e.org\n", 2, {"a.com", "e.org"}},
      {"undecodable item skipped", RuleFormat::YamlRule, "payload:\n  - [a\n  - f.com\n", 1, {"f.com"}},
      // Item lines of which none decodes: a broken download, not an empty set.
      {"every item cut inside its quotes", RuleFormat::YamlRule, "payload:\n  - '127.0.0.0/8\n  - [\n", 0, {},
       "invalid yaml: line 2, column "},
      {"every item a list", RuleFormat::YamlRule, "# head\nrules:\n  # c\n  - [a, b]\n  - {c: d}\n", 0, {},
       "invalid yaml: line 4: the item is not a text: - [a, b]"},
      {"one good item among broken ones", RuleFormat::YamlRule, "payload:\n  - [\n  - 'k.com'\n  - \"x\n", 1, {"k.com"}},
      {"an empty item decodes", RuleFormat::YamlRule, "payload:\n  - ''\n  - [\n", 0, {}},
      {"deep nesting skipped", RuleFormat::YamlRule,
       "payload:\n  - " + std::string(100000, '[') + "\n  - j.com\n", 1, {"j.com"}},
      {"crlf", RuleFormat::YamlRule, "payload:\r\n  - a.com\r\n  - g.com\r\n", 2, {"a.com", "g.com"}},
      {"text", RuleFormat::TextRule, "# c\n// c\n\n  a.com  \n+.h.com\n.i.com", 3, {"a.com", "h.com", "x.i.com"}},
  };
  for (const auto& c : cases) {
    auto s = ParseDomains(c.input, c.format);
    if (c.error) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(s.error().Text().starts_with(c.error)) << c.name << ": " << s.error().Text();
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ((*s)->Count(), c.count) << c.name;
    for (const char* h : c.hosts) EXPECT_TRUE(Has(**s, h)) << c.name << " / " << h;
  }
}

TEST(RulesParse, DomainEntriesSkippedWithWarnings) {
  // Has to exist before the parse, since the warning is logged during it. Of the three items `a/b`
  // is dropped, which leaves 2 and no error.
  zentra::testing::LogCapture logs;
  auto s = ParseDomains("payload:\n  - a.com\n  - a/b\n  - '+.b.com'\n", RuleFormat::YamlRule);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Count(), 2);
  EXPECT_TRUE(logs.Has("invalid domain:[a/b]"));
}

// Of six entries two survive, the DOMAIN-SUFFIX and the IP-CIDR. Three are refused for their type
// and BOGUS fails in the rule parser; each leaves a log line and the rest still load.
TEST(RulesParse, ClassicalRules) {
  zentra::testing::LogCapture logs;
  auto strategy = std::make_shared<ClassicalStrategy>(rules::ParseRule);
  auto r = RulesParse(
      "payload:\n  - DOMAIN-SUFFIX,a.com\n  - MATCH\n  - RULE-SET,x\n  - SUB-RULE,(NETWORK,tcp),x\n  - IP-CIDR,10.0.0.0/8\n"
      "  - BOGUS,1\n",
      strategy, RuleFormat::YamlRule);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Count(), 2);
  for (const char* t : {"MATCH", "RULE-SET", "SUB-RULE"})
    EXPECT_TRUE(logs.Has(std::string("unsupported rule type on classical rule-set: ") + t)) << t;
  EXPECT_TRUE(logs.Has("parse classical rule [BOGUS,1] error: unsupported rule type: BOGUS"));
  constant::Metadata m;
  m.Host = "www.a.com";
  EXPECT_TRUE((*r)->Match(m, {}));
  m.Host = "b.com";
  m.DstIP = *netip::ParseAddr("10.1.1.1");
  EXPECT_TRUE((*r)->Match(m, {}));
  m.DstIP = *netip::ParseAddr("11.1.1.1");
  EXPECT_FALSE((*r)->Match(m, {}));
  auto vkt = RulesParse("anything", std::make_shared<ClassicalStrategy>(rules::ParseRule), RuleFormat::VktRule);
  ASSERT_FALSE(vkt);
  EXPECT_EQ(vkt.error().Text(), "invalid format");
}

TEST(RulesParse, UnknownFormat) {
  auto r = RulesParse("a.com\n", Domains(), static_cast<RuleFormat>(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid format");
}

std::string U64(std::uint64_t v) {
  std::string out;
  ::zentra::common::bytes::AppendU64BE(out, v);
  return out;
}

// Lays out the magic (4 bytes), behaviour (1), entry count (8), length of the extra block (8), the
// block and the payload, so without an extra block the payload starts at byte 21. The count is
// written as given and not compared with the payload. The length comes from the block itself, so a
// case with a false length has to build its header by hand.
std::string Vkt(std::uint8_t behavior, std::int64_t count, const std::string& extra, const std::string& payload) {
  return std::string(kVktMagic) + static_cast<char>(behavior) + U64(static_cast<std::uint64_t>(count)) +
         U64(extra.size()) + extra + payload;
}

// Compresses with the zstd program, as rule-set publishers do.
std::string Zstd(const std::string& raw) {
  zentra::testing::TempDir dir;
  std::string in = dir.Write("in", raw);
  auto r = zentra::testing::RunShell("zstd -q -f -c '" + in + "' > '" + in + ".zst'");
  // EXPECT and not ASSERT, because ASSERT returns void and this function returns a string. A
  // failed run is recorded and the test goes on with whatever the output file holds.
  EXPECT_EQ(r.status, 0) << "the zstd program is missing (scripts/install-deps.sh installs it)";
  std::ifstream f(in + ".zst", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The trie collects the patterns and the set built from it is serialised. The first byte of the
// result is the payload version, which one of the refusal cases overwrites.
std::string DomainPayload(std::initializer_list<const char*> patterns) {
  component::trie::DomainTrie<component::trie::Empty> t;
  for (const char* p : patterns) EXPECT_TRUE(t.Insert(p, {}));
  return component::trie::NewDomainSet(t)->WriteBin();
}

TEST(RulesVkt, DomainAndIpSets) {
  auto domains = DomainPayload({"+.a.com", "b.org"});
  // The header says 3 while the payload was built from two patterns, and Count() must give 3.
  // Behaviour byte 0 goes with a domain strategy, 1 with the address strategy below.
  auto s = ParseDomains(Zstd(Vkt(0, 3, "", domains)), RuleFormat::VktRule);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Count(), 3);
  EXPECT_TRUE(Has(**s, "x.a.com"));
  EXPECT_TRUE(Has(**s, "b.org"));
  EXPECT_FALSE(Has(**s, "c.org"));

  // An extra block is skipped unread.
  auto extra = ParseDomains(Zstd(Vkt(0, 3, std::string(16, '\x7f'), domains)), RuleFormat::VktRule);
  ASSERT_TRUE(extra) << extra.error().Text();
  EXPECT_TRUE(Has(**extra, "b.org"));

  component::cidr::IpCidrSet set;
  ASSERT_TRUE(set.AddIpCidrForString("192.168.0.0/16"));
  ASSERT_TRUE(set.Merge());
  auto ip = RulesParse(Zstd(Vkt(1, 1, "", set.WriteBin())), std::make_shared<IpCidrStrategy>(), RuleFormat::VktRule);
  ASSERT_TRUE(ip) << ip.error().Text();
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("192.168.3.4");
  EXPECT_TRUE((*ip)->Match(m, {}));
}

TEST(RulesVkt, Refusals) {
  auto domains = DomainPayload({"a.com"});
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  };
  // A length of -1 is written as eight 0xff bytes, and 1 << 50 is far more than the file holds;
  // both must be refused as lengths. The zero byte there is added as a character, because the
  // string literal "\0" would add nothing. A null error accepts any message.
  const Case cases[] = {
      {"behaviour of an ip set", Zstd(Vkt(1, 1, "", domains)), "invalid behavior"},
      {"magic", Zstd("VKT\x02" + Vkt(0, 1, "", domains).substr(4)), "invalid VktMagic bytes"},
      {"negative extra", Zstd(std::string(kVktMagic) + '\0' + U64(1) + U64(static_cast<std::uint64_t>(-1)) + domains),
       "length is invalid"},
      {"extra beyond the data", Zstd(std::string(kVktMagic) + '\0' + U64(1) + U64(std::uint64_t{1} << 50) + domains),
       "length is invalid"},
      {"payload version", Zstd(Vkt(0, 1, "", "\x02" + domains.substr(1))), "version is invalid"},
      {"huge leaf count", Zstd(Vkt(0, 1, "", "\x01" + U64(std::uint64_t{1} << 40) + U64(0))), "length is invalid"},
      {"short header", Zstd("VKT"), "unexpected EOF"},
      {"not zstd", "plain text", nullptr},
      {"empty", "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto s = ParseDomains(c.file, RuleFormat::VktRule);
    ASSERT_FALSE(s) << c.name;
    if (c.error) {
      EXPECT_TRUE(s.error().Text().starts_with(c.error)) << c.name << ": " << s.error().Text();
    }
  }
  // A truncated frame ends with an error too.
  std::string whole = Zstd(Vkt(0, 1, "", domains));
  EXPECT_FALSE(ParseDomains(whole.substr(0, whole.size() - 3), RuleFormat::VktRule));
}

TEST(RulesVkt, DecompressedSizeIsBounded) {
  // 3 MiB of zeros pack into less than 2000 bytes, so the limit has to count decompressed bytes
  // and not packed ones. 1 MiB refuses them and 4 MiB lets them through; passing a limit spares
  // the test from filling the default of 256 MiB.
  std::string big(3 << 20, '\0');
  std::string packed = Zstd(big);
  EXPECT_LT(packed.size(), 2000u);
  auto r = DecompressBounded(packed, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "decompressed rule set is too large");
  auto ok = DecompressBounded(packed, 4 << 20);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), big.size());
}

}  // namespace
}  // namespace zentra::rules::provider
