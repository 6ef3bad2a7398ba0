#pragma once

// Reading the settings commands' output: splitting at a separator and trimming.

#include <string>
#include <vector>

namespace app::proxy {

/// `text` split at every `sep`; an empty text gives one empty part.
inline std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + sep.size();
  }
}

/// `s` without leading and trailing blanks and line ends.
inline std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace app::proxy
