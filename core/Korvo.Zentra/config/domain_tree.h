#pragma once
// A small domain pattern table, standing in for the engine's domain tree
// until that lands: exact names, "*." (one label), "+." (the name and every
// name below it) and "." (every name below it). A look-up returns the most
// specific match: the exact name, then a one-label wildcard, then the
// nearest suffix pattern.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/strings/strings.h"

namespace zentra::config {

/// Whether `pattern` is a usable domain pattern (non-empty labels, a wildcard
/// only as the first label).
bool ValidDomainPattern(std::string_view pattern);

template <class T>
class DomainTree {
 public:
  /// Adds or replaces a pattern; an invalid pattern fails.
  Result<void> Insert(std::string_view pattern, T value) {
    if (!ValidDomainPattern(pattern)) return Fail(Errorf("invalid domain: {}", pattern));
    std::string key = Lower(pattern);
    if (key.starts_with("+.")) {
      entries_[key.substr(2)] = value;
      entries_[key.substr(1)] = std::move(value);
    } else {
      entries_[std::move(key)] = std::move(value);
    }
    return {};
  }

  /// The pattern that best matches `name`, with its value.
  const T* Search(std::string_view name) const {
    std::string n = Lower(name);
    while (n.ends_with('.')) n.pop_back();
    if (n.empty()) return nullptr;
    if (auto it = entries_.find(n); it != entries_.end()) return &it->second;
    auto dot = n.find('.');
    if (dot != std::string::npos) {
      if (auto it = entries_.find("*" + n.substr(dot)); it != entries_.end()) return &it->second;
    }
    for (; dot != std::string::npos; dot = n.find('.', dot + 1)) {
      if (auto it = entries_.find(n.substr(dot)); it != entries_.end()) return &it->second;
    }
    return nullptr;
  }

  std::size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

 private:
  static std::string Lower(std::string_view s) { return common::strings::Lower(s); }
  std::map<std::string, T> entries_;
};

}  // namespace zentra::config
