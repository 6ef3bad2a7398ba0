/*
 * Builds a MaxMind DB file in memory. Insert encodes a value, stores its bytes once through
 * DataIndex and walks the tree bit by bit to hang the data index on the network's last bit. Bytes
 * then turns indexes into file positions, which can only be done once the node count and all data
 * sizes are known, and writes the tree, a gap, the data and the metadata in that order.
 */
#include "component/mmdb/writer.h"

#include <algorithm>

#include "common/netip/addr.h"

namespace zentra::component::mmdb {
namespace {

// Type numbers of the data section.
enum : int { kUtf8 = 2, kUint16 = 5, kUint32 = 6, kMap = 7, kUint64 = 9, kArray = 11, kBool = 14 };

// Writes the head of a value: three type bits and five size bits, then the extended type if any,
// then further size bytes. A text of 5 bytes gives 0x45; an array of 2 has type 11, so it gives
// 0x02 and 0x04.
std::string Control(int type, std::size_t size) {
  std::string out;
  const int t = type <= 7 ? type : 0;
  auto first = [&](int bits) { out += static_cast<char>((t << 5) | bits); };
  if (size < 29) {
    first(static_cast<int>(size));
  } else if (size < 285) {
    first(29);
  } else if (size < 65821) {
    first(30);
  } else {
    first(31);
  }
  if (type > 7) out += static_cast<char>(type - 7);
  // Each longer form counts from where the shorter one ends: size 300 is marked 30 and followed by
  // 300 - 285 = 15 in two bytes. The three-byte form reaches 16843036.
  if (size >= 65821) {
    const std::size_t n = size - 65821;
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else if (size >= 285) {
    out += static_cast<char>((size - 285) >> 8);
    out += static_cast<char>(size - 285);
  } else if (size >= 29) {
    out += static_cast<char>(size - 29);
  }
  return out;
}

// Big-endian without leading zeros: 64500 becomes the two bytes FB F4, and 0 becomes no bytes at
// all with size 0.
std::string Uint(int type, std::uint64_t n) {
  std::string b;
  for (; n != 0; n >>= 8) b.insert(b.begin(), static_cast<char>(n & 0xff));
  return Control(type, b.size()) + b;
}

std::string Text(const std::string& s) { return Control(kUtf8, s.size()) + s; }

constexpr int kIPv4Depth = 96;

}  // namespace

std::string EncodeValue(const Value& value) {
  if (auto* s = std::get_if<std::string>(&value.v)) return Text(*s);
  if (auto* n = std::get_if<std::uint32_t>(&value.v)) return Uint(kUint32, *n);
  if (auto* n = std::get_if<std::uint64_t>(&value.v)) return Uint(kUint64, *n);
  // A boolean has no bytes of its own; the size field carries its value.
  if (auto* b = std::get_if<bool>(&value.v)) return Control(kBool, *b ? 1 : 0);
  if (auto* a = std::get_if<Array>(&value.v)) {
    std::string out = Control(kArray, a->size());
    for (const auto& e : *a) out += EncodeValue(e);
    return out;
  }
  const auto& m = std::get<Map>(value.v);
  // The size counts pairs. They are written in the given order, so maps that differ only in order
  // encode differently and are stored separately.
  std::string out = Control(kMap, m.size());
  for (const auto& [k, v] : m) out += Text(k) + EncodeValue(v);
  return out;
}

Writer::Writer(WriterMetadata metadata) : metadata_(std::move(metadata)) {
  // The chain of ::/96 ends in the IPv4 subtree's root; ::ffff:0:0/96 leads there too.
  nodes_.resize(kIPv4Depth + 1);
  // Node i tests bit i of the address, which makes node 96 the IPv4 root.
  for (int i = 0; i < kIPv4Depth; ++i) nodes_[i].child[0] = i + 1;
  // From node 80, after 80 zero bits, sixteen one bits lead to node 96. This adds nodes 97 to 111,
  // so an empty writer already has 112.
  std::int32_t n = 80;
  for (int i = 80; i < kIPv4Depth; ++i) {
    std::int32_t next = kIPv4Depth;
    if (i + 1 < kIPv4Depth) {
      next = static_cast<std::int32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    nodes_[n].child[1] = next;
    n = next;
  }
}

std::int32_t Writer::DataIndex(const std::string& data) {
  auto [it, added] = data_index_.try_emplace(data, static_cast<std::int32_t>(data_.size()));
  if (added) data_.push_back(data);
  return it->second;
}

void Writer::Insert(const std::array<std::uint8_t, 16>& addr, int bits, const std::string& data) {
  // Shifted past -1, which means no child: data index 0 becomes -2 and index 3 becomes -5.
  const std::int32_t leaf = -2 - DataIndex(data);
  std::size_t n = 0;
  for (int i = 0; i < bits; ++i) {
    const int b = (addr[i / 8] >> (7 - i % 8)) & 1;
    auto& c = nodes_[n].child[b];
    if (i == bits - 1) {
      // Replaces whatever hung here, so a wider network inserted later also overrides the narrower
      // ones inside it. With `bits` at 0 the loop never runs and nothing is stored.
      c = leaf;
      return;
    }
    if (c < 0) {
      // A data leaf on the way is pushed down to both halves.
      const std::int32_t below = c;
      // The new index is written before the vector grows, because growing may move the nodes and
      // leave `c` dangling. The step below indexes afresh for the same reason.
      c = static_cast<std::int32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_.back().child[0] = nodes_.back().child[1] = below;
    }
    n = static_cast<std::size_t>(nodes_[n].child[b]);
  }
}

Result<void> Writer::Insert(const std::string& prefix, const Value& value) {
  auto p = common::netip::ParsePrefix(prefix);
  if (!p) return Fail(p.error());
  std::array<std::uint8_t, 16> addr{};
  int bits = p->Bits();
  if (p->Addr().Is4()) {
    std::copy(p->Addr().data(), p->Addr().data() + 4, addr.begin() + 12);
    bits += kIPv4Depth;
  } else {
    addr = p->Addr().As16();
  }
  Insert(addr, bits, EncodeValue(value));
  return {};
}

Result<std::string> Writer::Bytes() const {
  std::vector<std::uint64_t> offsets;
  std::uint64_t data_size = 0;
  for (const auto& d : data_) {
    offsets.push_back(data_size);
    data_size += d.size();
  }
  const std::uint64_t node_count = nodes_.size();
  const std::uint64_t largest = node_count + 16 + data_size;
  const int smallest = largest < (1ull << 24) ? 24 : largest < (1ull << 28) ? 28 : 32;
  if (largest >= (1ull << 32)) return Fail(Error("the database outgrows 32-bit records"));
  // The requested size can only raise the result: asking for 24 when 28 is needed gives 28.
  const int record_size = std::max(smallest, metadata_.record_size);

  std::string out;
  out.reserve(node_count * record_size / 4 + data_size + 256);
  for (const auto& node : nodes_) {
    std::uint32_t rec[2];
    for (int i = 0; i < 2; ++i) {
      const std::int32_t c = node.child[i];
      // A record below the node count is a node, one equal to it means no data, and a larger one
      // points to data. With 120 nodes, the data at offset 0 is record 136.
      rec[i] = c >= 0 ? static_cast<std::uint32_t>(c)
               : c == -1 ? static_cast<std::uint32_t>(node_count)
                         : static_cast<std::uint32_t>(node_count + 16 + offsets[static_cast<std::size_t>(-2 - c)]);
    }
    auto put3 = [&](std::uint32_t v) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8);
      out += static_cast<char>(v);
    };
    if (record_size == 24) {
      put3(rec[0]);
      put3(rec[1]);
    } else if (record_size == 28) {
      put3(rec[0]);
      // The shared middle byte holds the top four bits of both records: 0x1234567 and 0x2ABCDEF
      // are written as 23 45 67 12 AB CD EF.
      out += static_cast<char>(((rec[0] >> 20) & 0xF0) | ((rec[1] >> 24) & 0x0F));
      put3(rec[1]);
    } else {
      for (std::uint32_t v : rec) {
        out += static_cast<char>(v >> 24);
        put3(v);
      }
    }
  }
  out += std::string(16, '\0');
  for (const auto& d : data_) out += d;
  out += "\xAB\xCD\xEFMaxMind.com";
  // Metadata integers have fixed kinds: uint16 for versions and sizes.
  const auto u16 = [](std::uint32_t n) { return Uint(kUint16, n); };
  // Must equal the number of pairs written below; a new key needs a higher count.
  out += Control(kMap, 9);
  out += Text("binary_format_major_version") + u16(2);
  out += Text("binary_format_minor_version") + u16(0);
  // libmaxminddb refuses a file built at 0.
  out += Text("build_epoch") + Uint(kUint64, std::max<std::uint64_t>(metadata_.build_epoch, 1));
  out += Text("database_type") + Text(metadata_.database_type);
  out += Text("description") + Control(kMap, 1) + Text("en") + Text(metadata_.description);
  out += Text("ip_version") + u16(6);
  out += Text("languages") + Control(kArray, 1) + Text("en");
  out += Text("node_count") + Uint(kUint32, node_count);
  out += Text("record_size") + u16(static_cast<std::uint32_t>(record_size));
  return out;
}

}  // namespace zentra::component::mmdb
