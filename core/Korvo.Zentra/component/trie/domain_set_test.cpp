/*
 * Checks that a DomainSet answers host look-ups just as the DomainTrie it is built from. Patterns
 * go into a trie, NewDomainSet turns that trie into a set, and Has is compared first with
 * hand-written tables and then with Search over a large generated corpus. The last tests write a
 * set to its binary form, read it back through a Reader, and feed ReadDomainSetBin damaged input
 * to fix the error text for each kind of damage.
 */
#include "component/trie/domain_set.h"

#include <random>

#include <gtest/gtest.h>

namespace zentra::component::trie {
namespace {

// A refused pattern is reported with its text but does not stop the build, so the set then holds
// just the patterns that were accepted.
DomainSetPtr Build(std::initializer_list<const char*> patterns) {
  DomainTrie<Empty> t;
  for (const char* p : patterns) EXPECT_TRUE(t.Insert(p, {})) << p;
  return NewDomainSet(t);
}

struct HasCase {
  std::initializer_list<const char*> stored;
  std::vector<const char*> match;
  std::vector<const char*> miss;
};

TEST(DomainSet, HasTable) {
  // Patterns are matched from the last label to the first. For "z.y.a.b" against "*.a.b" and
  // "x.y.a.b", the walk takes b, a, y and finds only x below y; going back, "*" can stand for y
  // but leaves z over, so the host misses.
  const HasCase cases[] = {
      {{"+.a.b"}, {"a.b", "x.a.b", "y.x.a.b", "A.B"}, {"b", "xa.b", "a.bb"}},
      {{".a.b"}, {"x.a.b", "y.x.a.b"}, {"a.b", "b"}},
      {{"*.a.b"}, {"x.a.b", "X.A.B"}, {"a.b", "y.x.a.b"}},
      {{"x.a.b"}, {"X.A.B", "x.a.b"}, {"a.b", "y.x.a.b"}},
      {{"a.*.c"}, {"a.x.c", "a.yy.c"}, {"a.c", "a.x.y.c", "b.x.c"}},
      {{"*.a.b", "x.y.a.b"}, {"x.a.b", "x.y.a.b"}, {"z.y.a.b"}},
      {{"bücher.de"}, {"BÜCHER.de", "bücher.de"}, {"bucher.de"}},
      // A "*" whose longer siblings end on a node without a text, or whose
      // deeper "*" leads nowhere, still gets its turn.
      {{"*.f.ae", "x.d.f.ae"}, {"d.f.ae", "x.d.f.ae"}, {"y.d.f.ae"}},
      {{"y.x.*.b", "*.d.b"}, {"y.x.d.b", "q.d.b"}, {"y.x.d.c"}},
  };
  for (const auto& c : cases) {
    auto set = Build(c.stored);
    // Stops the test here, since the look-ups below would go through a null set.
    ASSERT_NE(set, nullptr);
    for (const char* h : c.match) EXPECT_TRUE(set->Has(h)) << *c.stored.begin() << " / " << h;
    for (const char* h : c.miss) EXPECT_FALSE(set->Has(h)) << *c.stored.begin() << " / " << h;
  }
}

TEST(DomainSet, EmptyTrieGivesNone) {
  // No patterns means a null pointer, not a set that matches nothing, so whoever builds a set has
  // to test the pointer before calling Has.
  EXPECT_EQ(NewDomainSet(DomainTrie<Empty>()), nullptr);
  EXPECT_EQ(DomainSet::FromPatterns({}), nullptr);
}

TEST(DomainSet, PlusLabelInsideAName) {
  // The scan answers true on reaching "+": every host sharing the reversed
  // part before it matches.
  auto set = DomainSet::FromPatterns({"x.+.b"});
  EXPECT_TRUE(set->Has("q.b"));
  EXPECT_TRUE(set->Has("anything.at.all.b"));
  // Reversed, the pattern starts with "b." before its "+". The host "b" ends before that dot, so
  // it never gets as far as the "+".
  EXPECT_FALSE(set->Has("b"));
}

// Names from a small pool of labels, so that patterns and hosts overlap.
class Corpus {
 public:
  // Builds 7 one-letter and 49 two-letter labels, 56 in all. Labels such as "a" and "ab" share a
  // beginning, which tests that a label is compared whole. A fixed seed repeats the same corpus
  // with the same standard library.
  explicit Corpus(unsigned seed) : rng_(seed) {
    const std::string letters = "abcdefg";
    for (char a : letters) {
      pool_.push_back(std::string(1, a));
      for (char b : letters) pool_.push_back(std::string{a, b});
    }
  }
  // Both bounds are inclusive. Each call advances rng_, which Pattern shares, so adding or
  // reordering calls changes all names drawn afterwards.
  std::string Name(int min_labels, int max_labels) {
    std::uniform_int_distribution<int> len(min_labels, max_labels);
    std::uniform_int_distribution<std::size_t> pick(0, pool_.size() - 1);
    int n = len(rng_);
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += '.';
      out += pool_[pick(rng_)];
    }
    return out;
  }
  // Forms 0 to 3 give one wildcard kind each, a tenth of the patterns apiece; the other six tenths
  // are plain names.
  std::string Pattern() {
    std::uniform_int_distribution<int> form(0, 9);
    switch (form(rng_)) {
      case 0: return "+." + Name(2, 3);
      case 1: return "." + Name(2, 3);
      case 2: return "*." + Name(2, 3);
      // Puts a "*" after the first label: "a.bc.d" becomes "a.*.bc.d". At least three labels are
      // asked for, so find always meets a dot.
      case 3: {
        std::string n = Name(3, 4);
        auto dot = n.find('.');
        return n.substr(0, dot) + ".*" + n.substr(dot);
      }
      default: return Name(1, 4);
    }
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> pool_;
};

TEST(DomainSet, AnswersLikeTheTrie) {
  Corpus corpus(29);
  DomainTrie<Empty> trie;
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(trie.Insert(corpus.Pattern(), {}));
  auto set = NewDomainSet(trie);
  ASSERT_NE(set, nullptr);
  int hits = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string host = corpus.Name(1, 5);
    // The trie is the reference here; the set has to agree on hits and misses alike.
    bool want = trie.Search(host) != nullptr;
    hits += want;
    ASSERT_EQ(set->Has(host), want) << host;
  }
  // The corpus exercises both answers.
  EXPECT_GT(hits, 10000);
  EXPECT_LT(hits, 90000);
}

TEST(DomainSet, BinaryFormRoundTrip) {
  auto set = Build({"+.a.b", "*.c.d", "e.f"});
  std::string bin = set->WriteBin();
  common::bytes::Reader r(bin);
  auto back = ReadDomainSetBin(r);
  ASSERT_TRUE(back) << back.error().Text();
  for (const char* h : {"a.b", "x.a.b", "y.c.d", "e.f"}) EXPECT_TRUE((*back)->Has(h)) << h;
  for (const char* h : {"c.d", "x.e.f", "b"}) EXPECT_FALSE((*back)->Has(h)) << h;
  // Nothing may be left over: the reader has to take exactly the bytes WriteBin produced.
  EXPECT_EQ(r.Remaining(), 0u);
}

std::string U64(std::uint64_t v) {
  std::string out;
  common::bytes::AppendU64BE(out, v);
  return out;
}

TEST(DomainSet, BinaryFormRefusals) {
  // A valid form to damage. Only the first byte of it is swapped in the version case, so nothing
  // else can be the cause of that refusal.
  std::string good = Build({"a.b"})->WriteBin();
  struct Case {
    std::string bin;
    const char* want;
  };
  // The two errors depend on where the data stops. Five bytes hold the version and half of the
  // 8-byte count, which is an unexpected EOF; twelve bytes hold the whole count but only three
  // bytes of what it announces, which is an invalid length.
  const Case cases[] = {
      {std::string("\x02") + good.substr(1), "version is invalid"},
      {"", "unexpected EOF"},
      {std::string("\x01") + U64(0), "length is invalid"},
      {std::string("\x01") + U64(static_cast<std::uint64_t>(-1)), "length is invalid"},
      // A count far beyond the data is refused before anything is reserved.
      {std::string("\x01") + U64(std::uint64_t{1} << 60) + U64(1), "length is invalid"},
      {std::string("\x01") + U64(2) + U64(1), "length is invalid"},
      {good.substr(0, good.size() - 1), "length is invalid"},
      {good.substr(0, 12), "length is invalid"},
      {good.substr(0, 5), "unexpected EOF"},
      // A bitmap whose shape does not fit its labels.
      {std::string("\x01") + U64(1) + U64(1) + U64(1) + U64(0) + U64(1) + "a", "length is invalid"},
  };
  for (const auto& c : cases) {
    common::bytes::Reader r(c.bin);
    auto got = ReadDomainSetBin(r);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zentra::component::trie
