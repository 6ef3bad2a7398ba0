#pragma once
// An ordered map as a probabilistic skip list: insertion, removal by key and
// a walk from the smallest key upward. No locking of its own: its user
// serialises every call, iteration included (searches write shared scratch
// space).

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <utility>

namespace zentra::transport::anytls::skiplist {

inline constexpr int kMaxLevel = 40;

template <class K, class V>
class SkipList {
  struct Node {
    K key;
    V value;
    int level;
    Node* next[1];  // `level` links in all, in the same block
  };

 public:
  class Iterator {
   public:
    bool IsNotEnd() const { return node_ != nullptr; }
    const K& Key() const { return node_->key; }
    V& Value() const { return node_->value; }
    void MoveToNext() { node_ = node_->next[0]; }

   private:
    friend class SkipList;
    explicit Iterator(Node* n) : node_(n) {}
    Node* node_;
  };

  SkipList() : rander_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count())) {
    for (auto& h : head_) h = nullptr;
  }
  ~SkipList() { Clear(); }
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  std::size_t Len() const { return len_; }
  /// Levels in use (at least 1).
  int Level() const { return level_; }

  /// Adds the entry, or replaces the value of a present key.
  void Insert(const K& key, V value) {
    if (Node* found = FindInsertPoint(key)) {
      found->value = std::move(value);
      return;
    }
    const int l = RandomLevel();
    Node* n = NewNode(key, std::move(value), l);
    for (int i = 0; i < std::min(level_, l); ++i) {
      Node** link = LinkOf(prevs_[i], i);
      n->next[i] = *link;
      *link = n;
    }
    for (int i = level_; i < l; ++i) head_[i] = n;
    if (l > level_) level_ = l;
    ++len_;
  }

  /// Removes the entry of `key`; false when there is none.
  bool Remove(const K& key) {
    Node* n = FindRemovePoint(key);
    if (!n) return false;
    for (int i = 0; i < n->level; ++i) *LinkOf(prevs_[i], i) = n->next[i];
    while (level_ > 1 && head_[level_ - 1] == nullptr) --level_;
    FreeNode(n);
    --len_;
    return true;
  }

  void Clear() {
    Node* n = head_[0];
    while (n) {
      Node* next = n->next[0];
      FreeNode(n);
      n = next;
    }
    for (auto& h : head_) h = nullptr;
    level_ = 1;
    len_ = 0;
  }

  /// From the smallest key upward.
  Iterator Begin() const { return Iterator(head_[0]); }

  /// The level a new node gets: about half at 1, a quarter at 2, and so on;
  /// kept at most 3 while the list is small.
  int RandomLevel() {
    const std::uint64_t k = rander_() % ((std::uint64_t{1} << kMaxLevel) - 1);
    int level = kMaxLevel + 1 - static_cast<int>(std::bit_width(k));
    if (level > kMaxLevel) level = kMaxLevel;
    while (level > 3 && (std::uint64_t{1} << (level - 3)) > len_) --level;
    return level;
  }

 private:
  // A null node stands for the head.
  Node** LinkOf(Node* n, int level) { return n ? &n->next[level] : &head_[level]; }
  Node* NextOf(Node* n, int level) const { return n ? n->next[level] : head_[level]; }

  // Records in `prevs_` the last node before `key` on each level and gives
  // the node holding `key`, if any. Both the insertion and the removal
  // search are this walk.
  Node* FindInsertPoint(const K& key) { return FindRemovePoint(key); }
  Node* FindRemovePoint(const K& key) {
    Node* prev = nullptr;
    for (int i = level_ - 1; i >= 0; --i) {
      Node* next = NextOf(prev, i);
      while (next && next->key < key) {
        prev = next;
        next = next->next[i];
      }
      prevs_[i] = prev;
    }
    Node* c = NextOf(prevs_[0], 0);
    return c && c->key == key ? c : nullptr;
  }

  // One block per node, sized for its level.
  static Node* NewNode(const K& key, V value, int level) {
    const std::size_t size = sizeof(Node) + sizeof(Node*) * static_cast<std::size_t>(level - 1);
    void* mem = ::operator new(size, std::align_val_t(alignof(Node)));
    Node* n = static_cast<Node*>(mem);
    new (&n->key) K(key);
    new (&n->value) V(std::move(value));
    n->level = level;
    for (int i = 0; i < level; ++i) n->next[i] = nullptr;
    return n;
  }
  static void FreeNode(Node* n) {
    n->key.~K();
    n->value.~V();
    ::operator delete(static_cast<void*>(n), std::align_val_t(alignof(Node)));
  }

  int level_ = 1;
  std::size_t len_ = 0;
  Node* head_[kMaxLevel];
  Node* prevs_[kMaxLevel] = {};
  std::mt19937_64 rander_;
};

}  // namespace zentra::transport::anytls::skiplist
