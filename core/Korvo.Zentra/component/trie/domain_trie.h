#pragma once
// A trie of domain labels walked from the top-level label down, holding one
// value per domain pattern: exact names, "*" for one label, a leading "."
// for every name below, and "+." for a name and every name below it.
//
//   DomainTrie<int> t;
//   t.Insert("+.example.com", 1);
//   t.Search("www.example.com");  // points at 1
//
// A trie is filled by one task and then only read; look-ups need no lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "component/trie/domain.h"

namespace zentra::component::trie {

/// The value of a trie used as a plain set of patterns.
struct Empty {
  friend bool operator==(Empty, Empty) = default;
};

/// The most labels a pattern may have: more than any DNS name holds, and a
/// bound on the depth of the trie's recursive walks.
inline constexpr std::size_t kMaxLabels = 256;

template <class T>
class DomainTrie {
 public:
  /// Stores `value` under the pattern; a later insert of the same pattern
  /// replaces it. Fails with `ErrInvalidDomain`.
  Result<void> Insert(std::string_view domain, T value) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels || labels->size() > kMaxLabels) return Fail(ErrInvalidDomain());
    if ((*labels)[0] == kComplexWildcard) {
      std::span<const std::string> bare(labels->data() + 1, labels->size() - 1);
      Store(bare, value);
      (*labels)[0] = std::string(kDotWildcard);
    }
    Store(*labels, std::move(value));
    return {};
  }

  /// The value of the pattern that covers `domain`, or null. At each level an
  /// exact label wins over "*", which wins over the subdomain wildcard.
  const T* Search(std::string_view domain) const {
    SplitDomain split;
    if (!split.Parse(domain)) return nullptr;
    auto labels = split.Labels();
    if (labels[0].empty()) return nullptr;
    const Node* n = Find(&root_, labels);
    return n != nullptr && n->inited ? &n->data : nullptr;
  }

  /// Calls `visit` (pattern text, value) for every stored pattern until it
  /// answers false. A subdomain wildcard comes out in its "+." form, so both
  /// halves of a "+." entry appear: the bare name and "+." with the name.
  /// The order is not fixed.
  void Foreach(const std::function<bool(const std::string&, const T&)>& visit) const {
    std::vector<std::string_view> path;
    Walk(root_, path, visit);
  }

  /// Restores the compact form after filling: single children out of maps,
  /// maps sized to their entries, label texts trimmed to their size.
  void Optimize() { Compact(root_); }

  bool IsEmpty() const { return !root_.inited && root_.childNode == nullptr && root_.childMap == nullptr; }

 private:
  struct Node;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>>;

  struct Node {
    // Two or more children live in the map; one child lives in the two
    // fields below, which saves a map for most nodes.
    std::unique_ptr<ChildMap> childMap;
    std::unique_ptr<Node> childNode;
    std::string childStr;
    bool inited = false;
    // Whether a "*" or a subdomain-wildcard child exists, so look-ups skip
    // searching for them where they do not.
    bool hasWildcard = false;
    bool hasDotWildcard = false;
    T data{};

    const Node* Child(std::string_view label) const {
      if (childMap) {
        auto it = childMap->find(label);
        return it == childMap->end() ? nullptr : it->second.get();
      }
      return childNode && childStr == label ? childNode.get() : nullptr;
    }

    Node* GetOrNewChild(std::string_view label) {
      if (Node* c = const_cast<Node*>(Child(label))) return c;
      if (label == kWildcard) hasWildcard = true;
      if (label == kDotWildcard) hasDotWildcard = true;
      auto fresh = std::make_unique<Node>();
      Node* out = fresh.get();
      if (childMap) {
        childMap->emplace(std::string(label), std::move(fresh));
      } else if (!childNode) {
        childStr = std::string(label);
        childNode = std::move(fresh);
      } else {
        childMap = std::make_unique<ChildMap>();
        childMap->emplace(std::move(childStr), std::move(childNode));
        childStr.clear();
        childMap->emplace(std::string(label), std::move(fresh));
      }
      return out;
    }
  };

  template <class Labels>
  void Store(const Labels& labels, T value) {
    Node* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->GetOrNewChild(*it);
    n->data = std::move(value);
    n->inited = true;
  }

  static const Node* Find(const Node* n, std::span<const std::string_view> labels) {
    if (labels.empty()) return n;
    auto rest = labels.first(labels.size() - 1);
    if (const Node* c = n->Child(labels.back())) {
      if (const Node* r = Find(c, rest); r != nullptr && r->inited) return r;
    }
    if (n->hasWildcard) {
      if (const Node* c = n->Child(kWildcard)) {
        if (const Node* r = Find(c, rest); r != nullptr && r->inited) return r;
      }
    }
    return n->hasDotWildcard ? n->Child(kDotWildcard) : nullptr;
  }

  static bool Walk(const Node& n, std::vector<std::string_view>& path,
                   const std::function<bool(const std::string&, const T&)>& visit) {
    if (n.inited && !path.empty()) {
      std::string text;
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it != path.rbegin()) text += '.';
        text += *it;
      }
      if (text.starts_with('.')) text = std::string(kComplexWildcard) + text;
      if (!visit(text, n.data)) return false;
    }
    auto child = [&](const std::string& label, const Node& c) {
      path.push_back(label);
      bool go = Walk(c, path, visit);
      path.pop_back();
      return go;
    };
    if (n.childMap) {
      for (const auto& [label, c] : *n.childMap)
        if (!child(label, *c)) return false;
    } else if (n.childNode) {
      return child(n.childStr, *n.childNode);
    }
    return true;
  }

  static void Compact(Node& n) {
    if (n.childMap) {
      if (n.childMap->empty()) {
        n.childMap.reset();
      } else if (n.childMap->size() == 1) {
        auto it = n.childMap->begin();
        n.childStr = it->first;
        n.childNode = std::move(it->second);
        n.childMap.reset();
      } else {
        auto sized = std::make_unique<ChildMap>(n.childMap->size());
        for (auto& [label, c] : *n.childMap) {
          std::string key = label;
          key.shrink_to_fit();
          Compact(*c);
          sized->emplace(std::move(key), std::move(c));
        }
        n.childMap = std::move(sized);
        return;
      }
    }
    if (n.childNode) {
      n.childStr.shrink_to_fit();
      Compact(*n.childNode);
    }
  }

  Node root_;
};

}  // namespace zentra::component::trie
