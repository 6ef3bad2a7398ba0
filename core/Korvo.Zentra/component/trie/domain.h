#pragma once
// Domain texts as the trie and the succinct set read them: validation, case
// folding, the split into labels and the code-point reversal.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace zentra::component::trie {

/// The label of a pattern's "+." form, of its one-label wildcard and of its
/// subdomain wildcard (the leading ".").
inline constexpr std::string_view kComplexWildcard = "+";
inline constexpr std::string_view kWildcard = "*";
inline constexpr std::string_view kDotWildcard = "";

/// The insert failure "invalid domain".
const Error& ErrInvalidDomain();

/// `s` in lower case (Unicode); ASCII texts take a fast path.
std::string LowerDomain(std::string_view s);

/// `s` with its code points in reverse order; bytes that are not valid UTF-8
/// become U+FFFD.
std::string ReverseCodePoints(std::string_view s);

/// The labels of a domain text, lower-cased, top-level label last; none when
/// the text is empty, ends with ".", starts or ends with white space, or has
/// an empty label other than the first.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

/// The same split into views over a buffer of its own, without allocating for
/// the usual host names; for look-ups on the matching path.
class SplitDomain {
 public:
  SplitDomain() = default;
  SplitDomain(const SplitDomain&) = delete;
  SplitDomain& operator=(const SplitDomain&) = delete;

  /// False when `ValidAndSplitDomain` would refuse the text.
  bool Parse(std::string_view domain);
  std::span<const std::string_view> Labels() const { return {labels_, count_}; }

 private:
  static constexpr std::size_t kSmall = 256;
  static constexpr std::size_t kFixedLabels = 64;
  char small_[kSmall];
  std::string big_;
  std::string_view fixed_[kFixedLabels];
  std::vector<std::string_view> more_;
  const std::string_view* labels_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace zentra::component::trie
