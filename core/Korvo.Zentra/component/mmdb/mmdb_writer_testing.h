#pragma once
// A small writer of MaxMind DB files for tests: an IPv6 search tree with
// 24-bit records (IPv4 networks under ::/96), a data section of maps,
// arrays, texts and unsigned integers, and the metadata with a given
// database type. Networks must not overlap.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/netip/addr.h"

namespace zentra::component::mmdb::testing {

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

class Writer {
 public:
  explicit Writer(std::string database_type) : type_(std::move(database_type)) {}

  /// Stores `value` for a network in slash notation.
  void Insert(const std::string& prefix, Value value) { entries_.emplace_back(prefix, std::move(value)); }

  std::string Bytes() const {
    struct Node {
      std::int64_t child[2] = {-1, -1};  // node index, or -2 - data index
    };
    std::vector<Node> nodes(1);
    std::vector<std::string> data;
    for (const auto& [text, value] : entries_) {
      auto p = *common::netip::ParsePrefix(text);
      std::array<std::uint8_t, 16> bits{};
      int len = p.Bits();
      if (p.Addr().Is4()) {
        std::copy(p.Addr().data(), p.Addr().data() + 4, bits.begin() + 12);
        len += 96;
      } else {
        std::copy(p.Addr().data(), p.Addr().data() + 16, bits.begin());
      }
      std::size_t n = 0;
      for (int i = 0; i < len; ++i) {
        const int b = (bits[i / 8] >> (7 - i % 8)) & 1;
        if (i == len - 1) {
          nodes[n].child[b] = -2 - static_cast<std::int64_t>(data.size());
          break;
        }
        if (nodes[n].child[b] < 0) {
          nodes[n].child[b] = static_cast<std::int64_t>(nodes.size());
          nodes.emplace_back();
        }
        n = static_cast<std::size_t>(nodes[n].child[b]);
      }
      data.push_back(Encode(value));
    }
    std::vector<std::uint32_t> data_offsets;
    std::string data_section;
    for (const auto& d : data) {
      data_offsets.push_back(static_cast<std::uint32_t>(data_section.size()));
      data_section += d;
    }
    const auto node_count = static_cast<std::uint32_t>(nodes.size());
    std::string out;
    for (const auto& node : nodes) {
      for (std::int64_t c : node.child) {
        std::uint32_t rec = node_count;  // no data
        if (c >= 0) rec = static_cast<std::uint32_t>(c);
        if (c <= -2) rec = node_count + 16 + data_offsets[static_cast<std::size_t>(-2 - c)];
        out += static_cast<char>(rec >> 16);
        out += static_cast<char>(rec >> 8);
        out += static_cast<char>(rec);
      }
    }
    out += std::string(16, '\0');
    out += data_section;
    out += "\xAB\xCD\xEFMaxMind.com";
    out += Encode(Map{{"binary_format_major_version", Value(std::uint32_t{2})},
                      {"binary_format_minor_version", Value(std::uint32_t{0})},
                      {"build_epoch", Value(std::uint64_t{1700000000})},
                      {"database_type", Value(type_)},
                      {"description", Value(Map{{"en", Value("test database")}})},
                      {"ip_version", Value(std::uint32_t{6})},
                      {"languages", Value(Array{Value("en")})},
                      {"node_count", Value(node_count)},
                      {"record_size", Value(std::uint32_t{24})}},
                  true);
    return out;
  }

  void WriteTo(const std::string& path) const { std::ofstream(path, std::ios::binary) << Bytes(); }

 private:
  static std::string Control(int type, std::size_t size) {
    std::string out;
    const int t = type <= 7 ? type : 0;
    auto first = [&](int bits) { out += static_cast<char>((t << 5) | bits); };
    if (size < 29) {
      first(static_cast<int>(size));
    } else if (size < 285) {
      first(29);
    } else {
      first(30);
    }
    if (type > 7) out += static_cast<char>(type - 7);
    if (size >= 285) {
      out += static_cast<char>((size - 285) >> 8);
      out += static_cast<char>(size - 285);
    } else if (size >= 29) {
      out += static_cast<char>(size - 29);
    }
    return out;
  }

  static std::string Uint(int type, std::uint64_t n) {
    std::string b;
    while (n != 0) {
      b.insert(b.begin(), static_cast<char>(n & 0xff));
      n >>= 8;
    }
    return Control(type, b.size()) + b;
  }

  // Metadata integers have fixed kinds (uint16 for versions and sizes).
  static std::string Encode(const Value& value, bool metadata = false) {
    if (auto* s = std::get_if<std::string>(&value.v)) return Control(2, s->size()) + *s;
    if (auto* n = std::get_if<std::uint32_t>(&value.v)) return Uint(metadata && *n < 65536 ? 5 : 6, *n);
    if (auto* n = std::get_if<std::uint64_t>(&value.v)) return Uint(9, *n);
    if (auto* b = std::get_if<bool>(&value.v)) return Control(14, *b ? 1 : 0);
    if (auto* a = std::get_if<Array>(&value.v)) {
      std::string out = Control(11, a->size());
      for (const auto& e : *a) out += Encode(e);
      return out;
    }
    const auto& m = std::get<Map>(value.v);
    std::string out = Control(7, m.size());
    for (const auto& [k, v] : m) out += Control(2, k.size()) + k + Encode(v, metadata && k != "description" && k != "node_count");
    return out;
  }

  std::string type_;
  std::vector<std::pair<std::string, Value>> entries_;
};

}  // namespace zentra::component::mmdb::testing
