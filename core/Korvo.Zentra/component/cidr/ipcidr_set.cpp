#include "component/cidr/ipcidr_set.h"

#include <algorithm>

namespace zentra::component::cidr {
namespace {

using U128 = unsigned __int128;

U128 Value16(const std::array<std::uint8_t, 16>& b) {
  U128 v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}
std::uint32_t Value4(const netip::Addr& a) {
  auto b = a.As4();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
netip::Addr FromValue4(std::uint32_t v) {
  return netip::Addr::From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
netip::Addr FromValue16(U128 v) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return netip::Addr::From16(b);
}

// Sorts by first address and joins ranges that overlap or touch.
template <class R>
void MergeRanges(std::vector<R>& rs) {
  std::sort(rs.begin(), rs.end(), [](const R& a, const R& b) { return a.from < b.from; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (out > 0) {
      R& last = rs[out - 1];
      // Adjacent when the next range starts right after the last one ends
      // (never when the last one ends at the family's top address).
      if (rs[i].from <= last.to || rs[i].from - 1 == last.to) {
        last.to = std::max(last.to, rs[i].to);
        continue;
      }
    }
    rs[out++] = rs[i];
  }
  rs.resize(out);
  rs.shrink_to_fit();
}

template <class R, class V>
bool Contains(const std::vector<R>& rs, V v) {
  // The last range that starts at or below v.
  auto it = std::upper_bound(rs.begin(), rs.end(), v, [](V x, const R& r) { return x < r.from; });
  return it != rs.begin() && v <= std::prev(it)->to;
}

void PutU128(std::string& out, U128 v) {
  for (int i = 15; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (i * 8))));
}

Error ErrRange(const std::string& text) { return Errorf("not valid ipcidr range: {}", text); }

}  // namespace

Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::ParsePrefix(text);
  if (!p) return Fail(p.error());
  return AddIpCidr(*p);
}

Result<void> IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid()) return Fail(ErrRange(prefix.String()));
  const netip::Addr& a = prefix.Addr();
  int host = a.BitLen() - prefix.Bits();
  if (a.Is4()) {
    std::uint32_t mask = host >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << host) - 1;
    std::uint32_t v = Value4(a);
    v4_.push_back({v & ~mask, v | mask});
  } else {
    U128 mask = host >= 128 ? ~U128{0} : (U128{1} << host) - 1;
    U128 v = Value16(a.As16());
    v6_.push_back({v & ~mask, v | mask});
  }
  return {};
}

Result<void> IpCidrSet::AddRange(const IpRange& r) {
  if (!r.From.IsValid() || r.From.Is4() != r.To.Is4() || r.To < r.From)
    return Fail(ErrRange(r.From.String() + "-" + r.To.String()));
  if (r.From.Is4()) {
    v4_.push_back({Value4(r.From), Value4(r.To)});
  } else {
    v6_.push_back({Value16(r.From.As16()), Value16(r.To.As16())});
  }
  return {};
}

Result<void> IpCidrSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
  return {};
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
  if (ip.Is4()) return Contains(v4_, Value4(ip));
  if (ip.Is6()) return Contains(v6_, Value16(ip.As16()));
  return false;
}

std::vector<IpRange> IpCidrSet::ToIpRanges() const {
  std::vector<IpRange> out;
  out.reserve(RangeCount());
  for (const auto& r : v4_) out.push_back({FromValue4(r.from), FromValue4(r.to)});
  for (const auto& r : v6_) out.push_back({FromValue16(r.from), FromValue16(r.to)});
  return out;
}

Result<IpCidrSetPtr> IpCidrSet::ReadBin(common::bytes::Reader& r) {
  auto version = r.U8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail(Error("version is invalid"));
  auto n = r.I64BE();
  if (!n) return Fail(n.error());
  if (*n <= 0 || !r.Fits(*n, 32, kMaxRanges)) return Fail(Error("length is invalid"));
  auto set = std::make_shared<IpCidrSet>();
  for (std::int64_t i = 0; i < *n; ++i) {
    auto bytes = r.Bytes(32);
    if (!bytes) return Fail(bytes.error());
    std::array<std::uint8_t, 16> from{}, to{};
    std::copy_n(bytes->begin(), 16, from.begin());
    std::copy_n(bytes->begin() + 16, 16, to.begin());
    IpRange range{netip::Addr::From16(from).Unmap(), netip::Addr::From16(to).Unmap()};
    // A range that mixes families or runs backwards holds no address.
    if (range.From.Is4() != range.To.Is4() || range.To < range.From) continue;
    (void)set->AddRange(range);
  }
  // Written merged; merging again keeps the look-up right for any input.
  (void)set->Merge();
  return set;
}

std::string IpCidrSet::WriteBin() const {
  std::string out;
  out.push_back(1);
  common::bytes::AppendU64BE(out, RangeCount());
  constexpr U128 kMapped = U128{0xFFFF} << 32;
  for (const auto& r : v4_) {
    PutU128(out, kMapped | r.from);
    PutU128(out, kMapped | r.to);
  }
  for (const auto& r : v6_) {
    PutU128(out, r.from);
    PutU128(out, r.to);
  }
  return out;
}

}  // namespace zentra::component::cidr
