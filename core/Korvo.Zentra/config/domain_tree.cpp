/*
 * Checks a domain pattern by taking off one leading "+.", "*." or "." and then testing the rest
 * label by label.
 */
#include "config/domain_tree.h"

namespace zentra::config {

bool ValidDomainPattern(std::string_view pattern) {
  if (pattern.starts_with("+.") || pattern.starts_with("*.")) pattern.remove_prefix(2);
  else if (pattern.starts_with(".")) pattern.remove_prefix(1);
  if (pattern.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = pattern.find('.', start);
    std::string_view label = pattern.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels rule out "a..b" and a trailing dot; wildcards are allowed only in the prefix,
    // so "a.*.b" fails.
    if (label.empty() || label.find_first_of("*+ \t/:") != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace zentra::config
