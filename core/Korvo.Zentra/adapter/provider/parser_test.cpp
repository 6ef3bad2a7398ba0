/*
 * Checks the list parser from text to proxy names. Names joins the resulting names with commas, or
 * returns the error text, so one string comparison covers selection, order and failure. The table
 * tests feed it a shared YAML list or small documents, while the override test calls the parser
 * directly to look at the proxies themselves.
 */
#include "adapter/provider/parser.h"

#include <gtest/gtest.h>

#include "adapter/outbound/register.h"
#include "common/base64/base64.h"

namespace zentra::adapter::provider {
namespace {

struct Options {
  std::string filter, exclude_filter, exclude_type, dialer_proxy;
  OverrideSchema override;
};

Options Filters(std::string filter, std::string exclude_filter = "", std::string exclude_type = "") {
  Options o;
  o.filter = std::move(filter);
  o.exclude_filter = std::move(exclude_filter);
  o.exclude_type = std::move(exclude_type);
  return o;
}

// The names the parser gives for `content`, or its error text.
std::string Names(const Options& o, std::string_view content) {
  // Repeated on every call, so that no test relies on another having run first.
  outbound::RegisterProxyTypes();
  auto parser = NewProxiesParser(o.filter, o.exclude_filter, o.exclude_type, o.dialer_proxy, o.override);
  // The prefix tells a pattern refused at construction from an error in reading a list.
  if (!parser) return "new: " + parser.error().Text();
  auto proxies = (*parser)(content);
  if (!proxies) return proxies.error().Text();
  std::string out;
  for (const auto& p : *proxies) out += (out.empty() ? "" : ",") + p->Name();
  return out;
}

// Each odd entry serves a case: a repeated "HK 1" at index 4, a numeric name at 5, no name at 6
// and no type at 7.
constexpr std::string_view kList = R"(
proxies:
  - {name: HK 1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: US 1, type: http, server: 127.0.0.1, port: 8080}
  - {name: HK 2, type: http, server: 127.0.0.1, port: 8081}
  - {name: JP 1, type: direct}
  - {name: HK 1, type: http, server: 127.0.0.1, port: 9}
  - {name: 5, type: direct}
  - {type: direct}
  - {name: US 2, server: 127.0.0.1}
proxy-groups: []
)";

TEST(ProxiesParser, SelectsAndOrders) {
  struct Case {
    Options o;
    std::string want;
  };
  // In "HK`1" the first pass takes HK 1 and HK 2; the second also matches HK 1, which is already
  // taken, and adds US 1 and JP 1.
  const Case cases[] = {
      // Duplicates keep the first; entries without a text name are skipped.
      {Filters(""), "proxy 7 error: missing type"},  // one bad entry fails the whole list
      {Filters("HK|JP"), "HK 1,HK 2,JP 1"},
      {Filters("JP`HK"), "JP 1,HK 1,HK 2"},
      {Filters("HK`1"), "HK 1,HK 2,US 1,JP 1"},
      {Filters("HK", "2`x"), "HK 1"},
      // ignoring case; an entry without "type" (index 7) is dropped too
      {Filters("", "", "SOCKS5|Http"), "JP 1"},
      {Filters("", "", "direct"), "HK 1,US 1,HK 2"},
      {Filters("DE"), "doesn't match any proxy, please check your filter"},
      {Filters("("), "new: invalid filter regex: missing ): ("},
      {Filters("", "[x"), "new: invalid excludeFilter regex: missing ]: [x"},
  };
  for (const auto& c : cases) {
    // The search starts at 5 to pass the colon of "new:", so the text is kept up to the next one,
    // as in "new: invalid filter regex:".
    std::string got = Names(c.o, kList);
    // Compiled-pattern messages come from the engine; compare their start.
    if (c.want.starts_with("new: ")) got = got.substr(0, c.want.find(':', 5) + 1);
    const std::string want = c.want.starts_with("new: ") ? c.want.substr(0, c.want.find(':', 5) + 1) : c.want;
    EXPECT_EQ(got, want) << c.o.filter << " / " << c.o.exclude_filter << " / " << c.o.exclude_type;
  }
}

TEST(ProxiesParser, Override) {
  Options o;
  o.filter = "HK";
  o.dialer_proxy = "chain";
  o.override.AdditionalPrefix = "[P] ";
  o.override.AdditionalSuffix = " (S)";
  // The second rule also replaces the spaces that the prefix and suffix brought in, which shows
  // that the affixes are added before the rules run.
  o.override.ProxyName = std::vector<OverrideProxyNameSchema>{{"HK (\\d)", "Hong Kong $1"}, {"\\s+", "_"}};
  o.override.UDP = true;
  outbound::RegisterProxyTypes();
  auto parser = NewProxiesParser(o.filter, "", "", o.dialer_proxy, o.override);
  ASSERT_TRUE(parser);
  auto proxies = (*parser)(kList);
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->size(), 2u);
  EXPECT_EQ((*proxies)[0]->Name(), "[P]_Hong_Kong_1_(S)");
  EXPECT_EQ((*proxies)[1]->Name(), "[P]_Hong_Kong_2_(S)");
  // The list sets no `udp` key, so the support comes from the override.
  EXPECT_TRUE((*proxies)[0]->SupportUDP());

  OverrideSchema bad;
  bad.ProxyName = std::vector<OverrideProxyNameSchema>{{"(", "x"}};
  auto failed = NewProxiesParser("", "", "", "", bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("invalid proxy-name pattern `(`")) << failed.error().Text();

  // A replacement that refers to a group the pattern lacks fails the parse.
  OverrideSchema missing;
  missing.ProxyName = std::vector<OverrideProxyNameSchema>{{"HK", "$9"}};
  Options o2 = Filters("HK");
  o2.override = missing;
  // The error carries no "proxy N error" in front, because a failed override is returned as it is.
  EXPECT_TRUE(Names(o2, kList).starts_with("proxy name replace error: "));
}

TEST(ProxiesParser, DocumentsAndLinks) {
  struct Case {
    std::string content, want;
  };
  // Two links share the name A. The converter renames the second to A-01, so the parser's
  // duplicate check does not drop it.
  const std::string links = "socks5://127.0.0.1:1080#A\nhttp://127.0.0.1:8080#B\nhttp://127.0.0.1:8081#A\n";
  const Case cases[] = {
      {"proxy-groups: []\n", "file must have a `proxies` field"},
      {"proxies:\n", "file must have a `proxies` field"},
      {"", "file must have a `proxies` field"},
      {"proxies: []\n", "file doesn't have any proxy"},
      {links, "A,B,A-01"},
      {common::base64::Encode(links, common::base64::Encoding::Std), "A,B,A-01"},
      {"just words", "yaml: cannot read a string as the list document, convert v2ray subscribe error: format invalid"},
  };
  // The base64 case must give the same names as the plain links, since both end in the link
  // converter.
  for (const auto& c : cases) EXPECT_EQ(Names(Options{}, c.content), c.want) << c.content;
  // A document that is not YAML at all keeps the reader's error in front.
  const std::string broken = Names(Options{}, "proxies: [\n");
  // Only the end is compared, which leaves the wording of the YAML error open.
  EXPECT_TRUE(broken.ends_with(", convert v2ray subscribe error: format invalid")) << broken;
}

TEST(ProxiesParser, RefusesOversizedLists) {
  std::string big = "proxies:\n";
  // The bound is inclusive, which makes 100001 entries. They share one name, so the refusal also
  // shows that entries are counted before duplicates are dropped.
  for (std::size_t i = 0; i <= kMaxListEntries; ++i) big += "- {name: n, type: direct}\n";
  EXPECT_EQ(Names(Options{}, big), "proxy list of 100001 entries is over the limit of 100000 entries");
  // One byte over 64 * 1048576 = 67108864. The text is a lone YAML comment, so without the size
  // check the error would be about the missing `proxies` field.
  std::string huge(kMaxListBytes + 1, '#');
  EXPECT_EQ(Names(Options{}, huge), "proxy list of 67108865 bytes is over the limit of 67108864 bytes");
}

}  // namespace
}  // namespace zentra::adapter::provider
