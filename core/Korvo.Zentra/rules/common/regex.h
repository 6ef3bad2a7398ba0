#pragma once
// A compiled pattern for rule matching. Patterns that the linear-time engine
// accepts run there; patterns that need backtracking features (look-around,
// back-references) run on the backtracking engine under match limits, so a
// hostile pattern or host cannot stall a connection task.

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::rules::common {

class Regex {
 public:
  /// Compiles `pattern`; a pattern that does not compile fails with the
  /// engine's own message.
  static Result<Regex> Compile(const std::string& pattern, bool caseInsensitive);

  /// Whether the pattern matches anywhere in `text`. A search that runs into
  /// the match limits counts as no match.
  bool Search(std::string_view text) const;

  const std::string& Pattern() const { return pattern_; }
  /// Whether the linear-time engine serves this pattern.
  bool Linear() const;

 private:
  struct Impl;
  std::string pattern_;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zentra::rules::common
