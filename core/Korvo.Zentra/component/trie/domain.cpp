/*
 * Checks domain text, folds it to lower case, cuts it into labels at the dots and reverses text by
 * code point. Both ways of splitting test the raw text, then fold it, then run one shared
 * splitter, so they accept the same input. One returns strings of its own; the other keeps views
 * into buffers inside its object, which the next parse overwrites.
 */
#include "component/trie/domain.h"

#include <unicase.h>
#include <unictype.h>
#include <unistr.h>

#include <cstdlib>
#include <memory>

namespace zentra::component::trie {
namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSpace(ucs4_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return uc_is_property_white_space(c);
}

const std::uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Needs a non-empty `s`; both callers test that first. A non-ASCII edge has to be decoded, since
// its last byte alone says nothing: U+3000 ends in 0x80.
bool EdgeIsSpace(std::string_view s) {
  auto f = static_cast<unsigned char>(s.front()), l = static_cast<unsigned char>(s.back());
  if (f < 0x80 && l < 0x80) return IsSpace(f) || IsSpace(l);
  ucs4_t first = 0;
  u8_mbtouc(&first, Bytes(s), s.size());
  if (IsSpace(first)) return true;
  ucs4_t last = 0;
  if (u8_prev(&last, Bytes(s) + s.size(), Bytes(s)) == nullptr) return false;
  return IsSpace(last);
}

// Splits `lower` at "." into `out`; false when a label other than the first is
// empty.
template <class Push>
bool Split(std::string_view lower, Push push) {
  // Labels are short: a plain loop beats a library search per label.
  std::size_t start = 0;
  // Runs one step past the end so that the last label is pushed too. ".a" gives "" and "a", while
  // "a..b" fails at i = 2, after "a" has already been pushed.
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && lower[i] != '.') continue;
    if (i == start && start != 0) return false;
    push(lower.substr(start, i - start));
    start = i + 1;
  }
  return true;
}

}  // namespace

const Error& ErrInvalidDomain() {
  static const Error e("invalid domain");
  return e;
}

std::string LowerDomain(std::string_view s) {
  std::string out(s);
  if (IsAscii(s)) {
    for (char& c : out) c = AsciiLower(c);
    return out;
  }
  std::size_t n = 0;
  // Folding can change the byte length, so the library allocates the result and reports its size
  // in `n`; the buffer is released with free.
  std::uint8_t* r = u8_tolower(Bytes(s), s.size(), nullptr, nullptr, nullptr, &n);
  if (r == nullptr) {
    // Not valid UTF-8: fold what is ASCII and keep the rest.
    for (char& c : out) c = AsciiLower(c);
    return out;
  }
  out.assign(reinterpret_cast<const char*>(r), n);
  std::free(r);
  return out;
}

std::string ReverseCodePoints(std::string_view s) {
  // Worst case is three output bytes per input byte, when each invalid byte becomes a three-byte
  // U+FFFD.
  std::string out(s.size() + 2 * s.size(), '\0');
  std::size_t w = out.size();
  if (IsAscii(s)) {
    out.assign(s.rbegin(), s.rend());
    return out;
  }
  // Fill from the back: each code point keeps its bytes in order.
  for (std::size_t i = 0; i < s.size();) {
    ucs4_t c = 0;
    int len = u8_mbtouc(&c, Bytes(s) + i, s.size() - i);
    std::string_view piece = c == 0xFFFD ? std::string_view("\xEF\xBF\xBD") : s.substr(i, len);
    w -= piece.size();
    out.replace(w, piece.size(), piece);
    i += len;
  }
  return out.substr(w);
}

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty() || domain.back() == '.' || EdgeIsSpace(domain)) return std::nullopt;
  std::string lower = LowerDomain(domain);
  std::vector<std::string> labels;
  if (!Split(lower, [&](std::string_view l) { labels.emplace_back(l); })) return std::nullopt;
  return labels;
}

bool SplitDomain::Parse(std::string_view domain) {
  count_ = 0;
  more_.clear();
  if (domain.empty() || domain.back() == '.' || EdgeIsSpace(domain)) return false;
  std::string_view lower;
  if (domain.size() <= kSmall && IsAscii(domain)) {
    for (std::size_t i = 0; i < domain.size(); ++i) small_[i] = AsciiLower(domain[i]);
    lower = std::string_view(small_, domain.size());
  } else {
    big_ = LowerDomain(domain);
    lower = big_;
  }
  bool ok = Split(lower, [&](std::string_view l) {
    if (count_ < kFixedLabels) {
      fixed_[count_++] = l;
      return;
    }
    // The 65th label moves the first 64 over, so the labels stay in one contiguous array.
    if (more_.empty()) more_.assign(fixed_, fixed_ + kFixedLabels);
    more_.push_back(l);
    ++count_;
  });
  // Set only after the split, because `more_` may reallocate while it grows.
  labels_ = more_.empty() ? fixed_ : more_.data();
  return ok;
}

}  // namespace zentra::component::trie
