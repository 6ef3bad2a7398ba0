#include "component/wildcard/wildcard.h"

#include <cstddef>

namespace zentra::component::wildcard {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Greedy scan that backtracks only to the last "*": linear in practice and
// never worse than pattern length times text length.
bool matchByString(std::string_view pattern, std::string_view text) {
  std::size_t i = 0, k = 0;
  std::size_t star = kNone, starText = 0;
  while (i < text.size()) {
    if (k < pattern.size() && pattern[k] == '*') {
      star = k++;
      starText = i;
    } else if (k < pattern.size() && (pattern[k] == '?' || pattern[k] == text[i])) {
      ++i;
      ++k;
    } else if (star == kNone) {
      return false;
    } else {
      i = ++starText;
      k = star + 1;
    }
  }
  while (k < pattern.size() && pattern[k] == '*') ++k;
  return k == pattern.size();
}

}  // namespace

bool Match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern == "*" || pattern == text) return true;
  return matchByString(pattern, text);
}

}  // namespace zentra::component::wildcard
