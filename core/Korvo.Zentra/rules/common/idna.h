#pragma once
// Domain payload normalisation: full Unicode lower-casing, then every label
// that holds a non-ASCII character replaced by "xn--" and its Punycode form
// (no mapping, no validation, no length checks). A label that cannot be
// converted stays as it is.

#include <optional>
#include <string>
#include <string_view>

namespace zentra::rules::common {

/// Lower-cases `s` (full Unicode); bytes that are not valid UTF-8 are left
/// alone and only ASCII letters are lowered then.
std::string ToLowerUnicode(std::string_view s);

/// The Punycode encoding of one UTF-8 label, without the "xn--" prefix;
/// none when the label is not valid UTF-8 or overflows.
std::optional<std::string> PunycodeEncode(std::string_view label);

/// Lower-cases and converts each non-ASCII label to its ASCII form.
std::string NormalizeDomain(std::string_view domain);

}  // namespace zentra::rules::common
