/*
 * Parses one range item into an ordered pair of 64-bit bounds for the templates in the header,
 * which pass in their type's maximum and narrow the result afterwards.
 */
#include "common/utils/ranges.h"

#include "common/strings/strings.h"

namespace zentra::common::utils {

const Error& ErrIntRanges() {
  static const Error err("intRanges error");
  return err;
}

namespace detail {

std::string_view TrimSpace(std::string_view s) { return strings::Trim(s); }

Result<std::pair<std::uint64_t, std::uint64_t>> ParseRangeItem(std::string_view item, std::uint64_t max) {
  std::uint64_t vals[2];
  int n = 0;
  std::size_t pos = 0;
  while (true) {
    auto dash = item.find('-', pos);
    std::string_view part = item.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
    // A third part fails here, before it could be written past the end of vals.
    if (n == 2) return Fail(ErrIntRanges());
    auto b = part.find_first_not_of("[ ]");
    // Brackets and blanks go from both ends of each part, so [80-443] gives 80 and 443.
    part = b == std::string_view::npos ? std::string_view() : part.substr(b, part.find_last_not_of("[ ]") - b + 1);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // A value beyond the kind's width is refused rather than cut to its low bits.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v > max)
      return Fail(ErrIntRanges());
    vals[n++] = v;
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (n == 1) return std::pair{vals[0], vals[0]};
  // Reversed bounds are swapped: 302-300 becomes 300 to 302.
  return std::pair{std::min(vals[0], vals[1]), std::max(vals[0], vals[1])};
}

}  // namespace detail
}  // namespace zentra::common::utils
