#pragma once
// Lists of inclusive unsigned ranges with the "200,300-302/404" syntax of
// expected status codes, port lists and DSCP values.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors/error.h"

namespace zentra::common::utils {

template <class T>
  requires std::is_unsigned_v<T>
struct Range {
  T start{};
  T end{};
  bool Contains(T v) const { return start <= v && v <= end; }
  friend bool operator==(const Range&, const Range&) = default;
};

/// The sentinel every range parse failure is or wraps.
const Error& ErrIntRanges();

/// A list of ranges of one kind; the empty list stands for every value.
template <class T>
class IntRanges {
 public:
  IntRanges() = default;
  IntRanges(std::vector<utils::Range<T>> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<utils::Range<T>>& Ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }

  bool Check(T v) const {
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(), [v](const utils::Range<T>& r) { return r.Contains(v); });
  }

  /// Visits every value, ranges in order and values ascending, until the
  /// visitor answers false.
  template <class F>
  void Range(F&& visit) const {
    for (const auto& r : ranges_) {
      for (T v = r.start;; ++v) {
        if (!visit(v)) return;
        if (v == r.end) break;
      }
    }
  }

  /// "*" for the empty list, else "a/b-c/..." in list order.
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (const auto& r : ranges_) {
      if (!out.empty()) out += '/';
      out += std::to_string(r.start);
      if (r.start != r.end) out += '-' + std::to_string(r.end);
    }
    return out;
  }

  /// Sorts by start and joins ranges that overlap or touch.
  IntRanges Merge() && {
    if (ranges_.empty()) return std::move(*this);
    std::sort(ranges_.begin(), ranges_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::size_t w = 0;
    for (std::size_t i = 1; i < ranges_.size(); ++i) {
      auto& last = ranges_[w];
      const auto& r = ranges_[i];
      if (last.end == std::numeric_limits<T>::max() || r.start <= last.end + 1) {
        last.end = std::max(last.end, r.end);
      } else {
        ranges_[++w] = r;
      }
    }
    ranges_.resize(w + 1);
    return std::move(*this);
  }
  IntRanges Merge() const& { return IntRanges(*this).Merge(); }

  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace detail {
// One "a" or "a-b" item; values that do not fit T are an error.
Result<std::pair<std::uint64_t, std::uint64_t>> ParseRangeItem(std::string_view item, std::uint64_t max);
std::string_view TrimSpace(std::string_view s);
}  // namespace detail

template <class T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& items) {
  std::vector<Range<T>> out;
  for (const auto& item : items) {
    if (item.empty()) continue;
    auto r = detail::ParseRangeItem(item, std::numeric_limits<T>::max());
    if (!r) return Fail(r.error());
    out.push_back({static_cast<T>(r->first), static_cast<T>(r->second)});
  }
  return IntRanges<T>(std::move(out));
}

/// Parses "200,302-300/ 404" (',' and '/' separate; "" and "*" mean every
/// value; at most 28 items).
template <class T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  text = detail::TrimSpace(text);
  if (text.empty() || text == "*") return IntRanges<T>();
  std::vector<std::string> items(1);
  for (char c : text) {
    if (c == ',' || c == '/') items.emplace_back();
    else items.back() += c;
  }
  if (items.size() > 28)
    return Fail(Errorf("{}, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
  return NewUnsignedRangesFromList<T>(items);
}

}  // namespace zentra::common::utils
