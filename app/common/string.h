#pragma once

// Small operations on texts.

#include <string>
#include <string_view>
#include <vector>

namespace app::common {

/// The MD5 digest of the UTF-8 bytes of `text`, as 32 lower-case hex digits.
std::string toMd5(std::string_view text);
/// True when `text` begins with "http://", "https://" or "ftp://" (case matters).
bool isUrl(std::string_view text);
/// The parts between runs of commas, blanks and semicolons, empty parts left out.
std::vector<std::string> splitByMultipleSeparators(std::string_view text);

}  // namespace app::common
