#pragma once
// Shell-style patterns over bytes: "*" stands for any run of bytes (dots
// included, possibly empty), "?" for exactly one byte; every other byte
// matches only itself, case-sensitively.

#include <string_view>

namespace zentra::component::wildcard {

/// Whether `text` matches `pattern`. An empty pattern matches only an empty
/// text; "*" matches everything.
bool Match(std::string_view pattern, std::string_view text);

}  // namespace zentra::component::wildcard
