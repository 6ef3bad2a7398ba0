#pragma once
// String matchers of the site lists: a pattern of one kind, and the test of a
// host against it.

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::component::geodata::strmatcher {

/// Kinds of pattern.
enum class Type { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  /// The kind's prefix and the pattern ("keyword:ab").
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

/// A matcher of `type` for `pattern`; a regular expression (RE2 syntax,
/// searched unanchored) that does not compile fails with the compiler's text.
Result<MatcherPtr> New(Type type, std::string_view pattern);

}  // namespace zentra::component::geodata::strmatcher
