/*
 * Fixes the behaviour of DomainTrie: which patterns Insert refuses, which stored value Search
 * picks for a host, and which texts Foreach reports. The search table runs on the trie as filled
 * and again after Optimize, so both layouts of the nodes must give the same answers.
 */
#include "component/trie/domain_trie.h"

#include <set>

#include <gtest/gtest.h>

namespace zentra::component::trie {
namespace {

TEST(DomainTrie, InsertRefusals) {
  DomainTrie<int> t;
  // The last literal is split because a hex escape takes every hex digit that follows, so the "a"
  // would become part of "\xa0". The two bytes are a UTF-8 no-break space.
  for (const char* bad : {"", "a.b.", " a.b", "a.b ", "a..b", "a.b\t", "\xc2\xa0" "a.b"}) {
    auto r = t.Insert(bad, 1);
    ASSERT_FALSE(r) << "[" << bad << "]";
    EXPECT_TRUE(r.error().Is(ErrInvalidDomain()));
    EXPECT_EQ(r.error().Text(), "invalid domain");
  }
  for (const char* good : {".a.b", "+.a.b", "*.a.b", "a", "a.*.c"}) EXPECT_TRUE(t.Insert(good, 1)) << good;
  std::string deep;
  // Makes 301 labels, over the kMaxLabels bound of 256.
  for (int i = 0; i < 300; ++i) deep += "a.";
  deep += "b";
  EXPECT_FALSE(t.Insert(deep, 1));
}

struct SearchCase {
  std::vector<std::pair<const char*, int>> stored;
  const char* host;
  int want;  // 0: none
};

TEST(DomainTrie, SearchTable) {
  // For "z.x.a.b" with "x.a.b" and ".a.b" stored, the exact x has no child z, so the search falls
  // back to the subdomain wildcard under a and gives 2.
  const SearchCase cases[] = {
      {{{"a.b", 1}}, "a.b", 1},
      {{{"a.b", 1}}, "x.a.b", 0},
      {{{"*.a.b", 1}}, "x.a.b", 1},
      {{{"*.a.b", 1}}, "a.b", 0},
      {{{"*.a.b", 1}}, "y.x.a.b", 0},
      {{{".a.b", 1}}, "x.a.b", 1},
      {{{".a.b", 1}}, "y.x.a.b", 1},
      {{{".a.b", 1}}, "a.b", 0},
      {{{"+.a.b", 1}}, "a.b", 1},
      {{{"+.a.b", 1}}, "x.a.b", 1},
      {{{"+.a.b", 1}}, "y.x.a.b", 1},
      {{{"+.a.b", 1}}, "b", 0},
      {{{"+.a.b", 1}}, "xa.b", 0},
      {{{"a.*.c", 1}}, "a.x.c", 1},
      {{{"a.*.c", 1}}, "a.x.y.c", 0},
      {{{"x.a.b", 1}, {".a.b", 2}}, "x.a.b", 1},
      {{{"x.a.b", 1}, {".a.b", 2}}, "y.a.b", 2},
      {{{"x.a.b", 1}, {".a.b", 2}}, "z.x.a.b", 2},
      {{{"*.a.b", 1}, {".a.b", 2}}, "x.a.b", 1},
      {{{"*.a.b", 1}, {".a.b", 2}}, "y.x.a.b", 2},
      {{{"a.b", 1}}, "A.B", 1},
      {{{"A.B", 1}}, "a.b", 1},
      {{{"a.b", 1}}, ".a.b", 0},
      {{{"a.b", 1}, {"a.b", 3}}, "a.b", 3},
      {{{"bücher.de", 1}}, "BÜCHER.de", 1},
  };
  for (const auto& c : cases) {
    DomainTrie<int> t;
    for (const auto& [p, v] : c.stored) ASSERT_TRUE(t.Insert(p, v)) << p;
    // Pass 0 searches the trie as filled, pass 1 after Optimize.
    for (int pass = 0; pass < 2; ++pass) {
      const int* got = t.Search(c.host);
      EXPECT_EQ(got ? *got : 0, c.want) << c.stored[0].first << " / " << c.host << " pass " << pass;
      t.Optimize();
    }
  }
}

TEST(DomainTrie, ForeachWritesPatterns) {
  DomainTrie<Empty> t;
  for (const char* p : {"+.a.b", ".c.d", "*.e.f", "g.h"}) ASSERT_TRUE(t.Insert(p, {}));
  std::set<std::string> seen;
  t.Foreach([&](const std::string& text, const Empty&) {
    seen.insert(text);
    return true;
  });
  // Four inserts give five texts, because "+.a.b" is stored as two entries.
  EXPECT_EQ(seen, (std::set<std::string>{"a.b", "+.a.b", "+.c.d", "*.e.f", "g.h"}));
  int visits = 0;
  // Answers true once and false on the second visit, so the walk must end at 2 of the 5 entries.
  t.Foreach([&](const std::string&, const Empty&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
  EXPECT_FALSE(t.IsEmpty());
  EXPECT_TRUE(DomainTrie<Empty>().IsEmpty());
}

}  // namespace
}  // namespace zentra::component::trie
