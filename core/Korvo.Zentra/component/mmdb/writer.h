#pragma once
// A writer of MaxMind DB files: an IPv6 search tree (IPv4 networks under
// ::/96, with ::ffff:0:0/96 leading to the same subtree), the smallest record
// size that holds it (24, 28 or 32 bits), a data section in which equal
// values are stored once, and the metadata. A network inserted inside an
// earlier one overrides it there; the rest of the earlier one keeps its value.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors/error.h"

namespace zentra::component::mmdb {

struct Value;
using Map = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;
struct Value {
  std::variant<std::string, std::uint32_t, std::uint64_t, bool, Array, Map> v;
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::uint32_t n) : v(n) {}
  Value(std::uint64_t n) : v(n) {}
  Value(bool b) : v(b) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Map m) : v(std::move(m)) {}
};

/// The encoding of one value in the data section.
std::string EncodeValue(const Value& value);

struct WriterMetadata {
  std::string database_type;
  std::string description;  // in English
  std::uint64_t build_epoch = 0;
  int record_size = 0;  // 24, 28 or 32; 0 for the smallest that holds the file
};

class Writer {
 public:
  explicit Writer(WriterMetadata metadata);

  /// Stores the encoded value `data` (see `EncodeValue`) for the network of
  /// `bits` leading bits of the 16-byte address `addr` (an IPv4 network is
  /// given as ::a.b.c.d with 96 more bits).
  void Insert(const std::array<std::uint8_t, 16>& addr, int bits, const std::string& data);
  /// `Insert` of a network in slash notation; an error for a malformed one.
  Result<void> Insert(const std::string& prefix, const Value& value);

  std::size_t NodeCount() const { return nodes_.size(); }
  /// The whole file; an error when the tree and data outgrow 32-bit records.
  Result<std::string> Bytes() const;

 private:
  // A child is a node index (>= 0), none (-1) or a data index (-2 - index).
  struct Node {
    std::int32_t child[2] = {-1, -1};
  };
  std::int32_t DataIndex(const std::string& data);

  WriterMetadata metadata_;
  std::vector<Node> nodes_;
  std::vector<std::string> data_;
  std::unordered_map<std::string, std::int32_t> data_index_;
};

}  // namespace zentra::component::mmdb
