/*
 * Tests a host against a whole group of patterns, trying the hash table first, then the keyword
 * automaton, then the expressions. `AddPattern` sorts patterns into these three stores, with the
 * exact and domain ones gathered in `ruleMap_`. `Build` turns that map into `rules_` and two index
 * levels and empties it, so it must run once, after the last pattern and before any `Lookup` or
 * `Match`. The rolling hash picks a level 0 seed, and the seeded hash picks the level 1 slot that
 * names a rule.
 */
#include "component/geodata/strmatcher/mph_matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/strings/strings.h"

namespace zentra::component::geodata::strmatcher {

namespace {

constexpr std::uint64_t m1 = 0xea38ec9079f01541ull;
constexpr std::uint64_t m2 = 0x2723a30d96da1399ull;
constexpr std::uint64_t m3 = 0x83cf8eadf876d2d7ull;
constexpr std::uint64_t m4 = 0xdbcfc27b643df693ull;

// Puts the bytes together with the lowest first, so the value does not depend on the machine's
// byte order. Eight readable bytes are required.
std::uint64_t R8(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t R4(const unsigned char* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 24;
}
std::uint64_t Mix(std::uint64_t h, std::uint64_t v) { return std::rotl((h ^ v) * m1, 31) * m2; }

}  // namespace

std::uint32_t RollingHash(std::string_view text) {
  std::uint32_t h = 0;
  // Going backwards makes the hash of a longer suffix one step away from that of the shorter one,
  // which `Match` and `AddFullOrDomainPattern` both use. Overflow wraps modulo 2^32.
  for (auto it = text.rbegin(); it != text.rend(); ++it) h = h * kPrimeRK + static_cast<unsigned char>(*it);
  return h;
}

std::size_t NextPow2(std::size_t n) {
  if (n <= 1) return 1;
  // `bit_width(3)` is 2, giving 4, while `bit_width(4)` is 3, giving 8: a power of two is itself
  // doubled.
  return std::size_t{1} << (std::bit_width(n));
}

std::uint64_t StrHashFallback(std::string_view text, std::uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t s = text.size();
  std::uint64_t h = seed + s;
  if (s > 32) {
    std::uint64_t a = h, b = seed, c = seed, d = seed;
    // Blocks of 32 bytes are used up until fewer remain. A text of 70 bytes takes two rounds and
    // leaves 6 for the branches below; one of exactly 32 skips this part.
    while (s >= 32) {
      a = std::rotl((a ^ R8(p)) * m1, 31) * m2;
      b = std::rotl((b ^ R8(p + 8)) * m2, 31) * m3;
      c = std::rotl((c ^ R8(p + 16)) * m3, 31) * m4;
      d = std::rotl((d ^ R8(p + 24)) * m4, 31) * m1;
      p += 32;
      s -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  if (s == 0) {
  } else if (s <= 3) {
    // First, middle and last byte cover all lengths from 1 to 3; with one byte, the three reads
    // are the same byte.
    h = Mix(h, std::uint64_t{p[0]} | std::uint64_t{p[s / 2]} << 8 | std::uint64_t{p[s - 1]} << 16);
  } else if (s <= 8) {
    // The two reads may overlap, so that 5 bytes are read as 0 to 3 and 1 to 4, with none outside
    // the text. The longer branches work likewise.
    h = Mix(h, R4(p) | R4(p + s - 4) << 32);
  } else if (s <= 16) {
    h = Mix(h, R8(p));
    h = Mix(h, R8(p + s - 8));
  } else {
    h = Mix(h, R8(p));
    h = Mix(h, R8(p + 8));
    h = Mix(h, R8(p + s - 16));
    h = Mix(h, R8(p + s - 8));
  }
  // The shifts bring high bits down, which matters because the slot is taken from the low bits.
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

Result<std::uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type kind) {
  switch (kind) {
    case Type::Substr:
      // The automaton is created with the first keyword, so a group without keywords skips that
      // step in `Match`.
      if (!ac_) ac_.emplace();
      ac_->Add(pattern, kind);
      break;
    case Type::Full:
    case Type::Domain: AddFullOrDomainPattern(pattern, kind); break;
    case Type::Regex: {
      auto m = New(Type::Regex, pattern);
      // A bad expression is reported before anything is stored, so the group stays as it was.
      if (!m) return Fail(m.error());
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
  }
  return count_;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type kind) {
  std::string lower = common::strings::Lower(pattern);
  const std::uint32_t h = RollingHash(lower);
  // A domain gets two keys: ".ab.cd" for its subdomains and "ab.cd" for itself. The leading dot is
  // the last byte hashed, so one more step extends `h`. A key already present is left alone.
  if (kind == Type::Domain) ruleMap_.emplace("." + lower, h * kPrimeRK + '.');
  ruleMap_.emplace(std::move(lower), h);
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Lookups index the tables without a size check, so there must be at least one rule. The
  // placeholder is a real key, and a host of that text matches.
  if (ruleMap_.empty()) ruleMap_.emplace("empty___", RollingHash("empty___"));
  const std::size_t n = ruleMap_.size();
  // With 32 keys, level 0 gets `NextPow2(8)` = 16 entries and level 1 gets 64. Powers of two let
  // size - 1 serve as the mask.
  level0_.assign(NextPow2(n / 4), 0);
  level0Mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(n), 0);
  level1Mask_ = static_cast<std::uint32_t>(level1_.size() - 1);

  std::vector<std::vector<std::uint32_t>> buckets(level0_.size());
  rules_.reserve(n);
  for (auto& [text, hash] : ruleMap_) {
    buckets[hash & level0Mask_].push_back(static_cast<std::uint32_t>(rules_.size()));
    rules_.push_back(text);
  }
  ruleMap_ = {};

  std::vector<std::uint32_t> order;
  for (std::uint32_t b = 0; b < buckets.size(); ++b)
    if (!buckets[b].empty()) order.push_back(b);
  // Large buckets need many free slots under one seed, so they are placed while the table is still
  // emptiest.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return buckets[x].size() > buckets[y].size(); });

  std::vector<bool> taken(level1_.size(), false);
  std::vector<std::uint32_t> slots;
  for (std::uint32_t b : order) {
    const auto& members = buckets[b];
    for (std::uint32_t seed = 0;; ++seed) {
      slots.clear();
      bool placed = true;
      for (std::uint32_t r : members) {
        const auto slot = static_cast<std::uint32_t>(StrHashFallback(rules_[r], seed) & level1Mask_);
        // `taken` also holds the slots this bucket has just claimed, so two members that collide
        // with each other rule out the seed too.
        if (taken[slot]) {
          placed = false;
          break;
        }
        taken[slot] = true;
        slots.push_back(slot);
      }
      if (placed) {
        // Level 1 stores indices into `rules_`. Slots left unused keep 0, which is a valid index
        // as well, so a lookup must compare the text.
        for (std::size_t i = 0; i < members.size(); ++i) level1_[slots[i]] = members[i];
        level0_[b] = seed;
        break;
      }
      // Gives back what the failed seed had claimed before the next one is tried.
      for (std::uint32_t slot : slots) taken[slot] = false;
    }
  }
}

bool MphMatcherGroup::Lookup(std::uint32_t hash, std::string_view text) const {
  const std::uint32_t seed = level0_[hash & level0Mask_];
  const std::uint32_t r = level1_[StrHashFallback(text, seed) & level1Mask_];
  // The hashes just lead to one candidate; this comparison decides, so a host that shares a slot
  // with a rule is not a false hit.
  return rules_[r] == text;
}

std::vector<std::uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  std::uint32_t h = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    h = h * kPrimeRK + static_cast<unsigned char>(text[i]);
    // At this point `h` equals the rolling hash of the text from i on. For "x.ab.cd" the keys
    // ".cd" and then ".ab.cd" are looked up, and the second finds the domain "ab.cd".
    if (text[i] == '.' && Lookup(h, text.substr(i))) return {1};
  }
  // After the loop `h` covers the whole text, which finds full patterns and a domain's own name.
  if (Lookup(h, text)) return {1};
  if (ac_ && ac_->Match(text)) return {1};
  for (const auto& e : otherMatchers_)
    if (e.m->Match(text)) return {e.id};
  return {};
}

}  // namespace zentra::component::geodata::strmatcher
