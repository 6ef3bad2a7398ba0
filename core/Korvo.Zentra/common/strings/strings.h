#pragma once
// ASCII text helpers shared by every package: case mapping, case-blind
// comparison and trimming. Bytes outside ASCII pass through unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace zentra::common::strings {

/// The white space the engine trims: space, tab, line feed, vertical tab,
/// form feed and carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

/// `s` with ASCII capitals turned into small letters.
std::string Lower(std::string_view s);
/// `s` with ASCII small letters turned into capitals.
std::string Upper(std::string_view s);
/// Whether `a` and `b` are equal when ASCII case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

/// `s` without the leading and trailing characters found in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars = kSpace);
/// `s` without the leading characters found in `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kSpace);
/// `s` without the trailing characters found in `chars`.
std::string_view TrimRight(std::string_view s, std::string_view chars = kSpace);

/// The pieces of `s` between every `sep`; an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace zentra::common::strings
