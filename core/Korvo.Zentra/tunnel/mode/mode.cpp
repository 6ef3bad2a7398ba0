/*
 * Converts the two mode enums to text and back through one array each, in which a text's position
 * equals its enum value.
 */
#include "tunnel/mode/mode.h"

#include <array>
#include <string>

namespace zentra::tunnel::mode {
namespace {

// The order must follow the enum: "rule" sits at index 1 because TunnelMode::Rule is 1.
constexpr std::array<std::string_view, 3> kModes{"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kFind{"strict", "always", "off"};

std::string_view Text(std::int32_t i, const std::array<std::string_view, 3>& texts) {
  // The range test covers enum values made by a cast, so 7 gives "Unknown" instead of reading past
  // the array.
  return i >= 0 && i < 3 ? texts[static_cast<std::size_t>(i)] : std::string_view("Unknown");
}

// Index of the ASCII-lower-cased text among `texts`, or -1.
int Find(std::string_view text, const std::array<std::string_view, 3>& texts) {
  // Works on a copy: "Rule" becomes "rule" and gives 1.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (lower == texts[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::string_view String(TunnelMode m) { return Text(static_cast<std::int32_t>(m), kModes); }
std::string_view String(FindProcessMode m) { return Text(static_cast<std::int32_t>(m), kFind); }

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  int i = Find(text, kModes);
  if (i < 0) return Fail(Error("invalid mode"));
  return static_cast<TunnelMode>(i);
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  int i = Find(text, kFind);
  if (i < 0) return Fail(Error("invalid find process mode"));
  return static_cast<FindProcessMode>(i);
}

}  // namespace zentra::tunnel::mode
