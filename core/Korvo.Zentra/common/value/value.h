#pragma once
// Untyped document values: what the YAML and the JSON readers produce for the
// parts of a configuration that are kept as "untyped maps" (options of
// proxies, groups, providers, listeners, hosts, policies) and what the options
// decoder reads from.
//
// One representation for both readers:
//  - Null, Bool, Int (signed 64-bit), Uint (unsigned 64-bit, only for YAML
//    integers above the signed range), Float, String;
//  - Number: a JSON number kept in its decimal text, as the JSON form carries
//    numbers; the options decoder treats it as text, typed numeric fields
//    parse it;
//  - List: values in order;
//  - Map: text keys to values in document order (later readers rely on the
//    order, e.g. nameserver policies). Non-text YAML keys keep their text.
// YAML scalars: quoted ones are always String; plain ones resolve to null
// ("", "~", "null"), bool ("true"/"false" in any case), integers (decimal,
// 0x, 0o, 0b, optional sign), floats (decimal, exponent, .inf, .nan) or
// String. Merge keys ("<<") are applied.
//
// Both readers are bounded against hostile documents: nesting deeper than
// `kMaxDepth` fails, YAML aliases that refer to a node containing them fail,
// and alias expansion stops at `kMaxAliasNodes` copied nodes or
// `kMaxExpandedBytes` of text. Map keys are looked up through an index while
// reading, so a large mapping reads in linear time, and a value is destroyed
// without recursion.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.h"

namespace zentra::common::value {

/// The deepest nesting of lists and maps a reader accepts.
inline constexpr std::size_t kMaxDepth = 1000;
/// Nodes YAML aliases may copy into one document.
inline constexpr std::size_t kMaxAliasNodes = 1'000'000;
/// Text (scalars and keys) one YAML document may expand to.
inline constexpr std::size_t kMaxExpandedBytes = 64u << 20;

class Value;
struct MapEntry;
using List = std::vector<Value>;

/// A JSON number in its text form.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

/// Text keys to values, in insertion order. Lookups are linear: option maps
/// are small.
class Map {
 public:
  Map() = default;
  // Defined below, where MapEntry is complete (clang instantiates them early).
  Map(const Map&);
  Map(Map&&) noexcept;
  Map& operator=(const Map&);
  Map& operator=(Map&&) noexcept;
  ~Map();
  /// Takes entries as they are (readers have removed duplicates already).
  explicit Map(std::vector<MapEntry> entries);
  using iterator = std::vector<MapEntry>::iterator;
  using const_iterator = std::vector<MapEntry>::const_iterator;
  // Defined below, where MapEntry is complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  /// The value of `key` (exact match), or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  /// Sets `key`, replacing an existing entry in place.
  void Set(std::string key, Value v);
  /// Appends without looking for an existing entry (readers use it).
  void Append(std::string key, Value v);
  void Reserve(std::size_t n);
  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<MapEntry> entries_;
};

enum class Kind { Null, Bool, Int, Uint, Float, String, Number, List, Map };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int v) : data_(std::int64_t{v}) {}
  Value(std::int64_t v) : data_(v) {}
  Value(std::uint64_t v) : data_(v) {}
  Value(double v) : data_(v) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::move(m)) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  /// Destroys nested lists and maps from a work list, not by recursion.
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  template <class T>
  const T* Get() const { return std::get_if<T>(&data_); }
  template <class T>
  T* Get() { return std::get_if<T>(&data_); }

  /// The name of the value's type as error texts print it.
  std::string_view TypeName() const;
  /// The kind's name as error texts print it ("map", "slice", "string" ...).
  std::string_view KindName() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  void ReleaseNested() noexcept;
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Number, List, Map> data_;
};

struct MapEntry {
  std::string key;
  Value value;
  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

inline Map::Map(const Map&) = default;
inline Map::Map(Map&&) noexcept = default;
inline Map& Map::operator=(const Map&) = default;
inline Map& Map::operator=(Map&&) noexcept = default;
inline Map::~Map() = default;
inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }

/// Reads one YAML document. An empty document gives an empty map.
Result<Value> ParseYAML(std::string_view text);

/// The source text of plain YAML scalars that were read as a bool or a
/// number ("080", "1.10", "True"), by the address of their value in the
/// document: valid while the document's lists and maps are neither copied
/// nor changed.
using ScalarTexts = std::unordered_map<const Value*, std::string>;
/// `ParseYAML`, noting the text of each such scalar in `texts` (aliases and
/// merge keys included).
Result<Value> ParseYAML(std::string_view text, ScalarTexts& texts);
/// Reads one JSON document; numbers stay text (`Number`).
Result<Value> ParseJSON(std::string_view text);

/// Whether JSON text nests its arrays and objects at most `limit` deep
/// (a linear scan, for texts handed to a DOM parser whose users recurse).
bool JSONDepthWithin(std::string_view text, std::size_t limit = kMaxDepth);

/// Makes every text of `v` (texts, map keys, at any depth) valid UTF-8, for
/// values built from outside bytes by other means than the readers above
/// (which give valid texts already).
void MakeValidUTF8(Value& v);

/// The JSON form of a value (a `Number` is written as the number it holds).
nlohmann::ordered_json ToJSON(const Value& v);

}  // namespace zentra::common::value
