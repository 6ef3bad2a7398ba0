#pragma once
// A set of IP prefixes (IPv4 and IPv6 mixed): prefixes are added as ranges,
// merged into sorted ranges that neither overlap nor touch, and then looked
// up by binary search. An IPv4 address and its IPv4-mapped IPv6 form are
// different addresses. Filled and merged by one task, then only read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes/reader.h"
#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "constant/rule.h"

namespace zentra::component::cidr {

namespace netip = ::zentra::common::netip;

/// A first and a last address, both inclusive, of one family.
struct IpRange {
  netip::Addr From;
  netip::Addr To;
  friend bool operator==(const IpRange&, const IpRange&) = default;
};

/// The most ranges the binary form may declare.
inline constexpr std::int64_t kMaxRanges = std::int64_t{1} << 24;

class IpCidrSet final : public constant::IpMatcher {
 public:
  /// Parses slash notation (the parser's error unchanged) and adds it.
  Result<void> AddIpCidrForString(std::string_view prefix);
  /// Adds the range the prefix covers (host bits ignored); an invalid prefix
  /// fails with "not valid ipcidr range: %s".
  Result<void> AddIpCidr(const netip::Prefix& prefix);
  /// Adds a range as it stands (the first address not above the last, one
  /// family); other ranges fail as `AddIpCidr` does.
  Result<void> AddRange(const IpRange& range);
  /// Sorts the ranges and joins the overlapping and adjacent ones.
  Result<void> Merge();

  /// Whether `ip` (its zone dropped) lies in a range; the set must be merged.
  bool IsContain(const netip::Addr& ip) const;
  /// False for an empty set; else `IsContain`.
  bool MatchIp(const netip::Addr& ip) const override { return !IsEmpty() && IsContain(ip); }

  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  /// The ranges, IPv4 ones first, in the order they are held.
  std::vector<IpRange> ToIpRanges() const;
  std::size_t RangeCount() const { return v4_.size() + v6_.size(); }
  std::size_t MemoryBytes() const {
    return sizeof(*this) + v4_.capacity() * sizeof(R4) + v6_.capacity() * sizeof(R6);
  }

  /// The binary form: version 1, a signed big-endian range count, and each
  /// range as two 16-byte addresses (IPv4 in its mapped form). The ranges
  /// come out merged.
  static Result<std::shared_ptr<IpCidrSet>> ReadBin(common::bytes::Reader& r);
  /// The binary form of this set (for tools and tests; the engine only reads).
  std::string WriteBin() const;

 private:
  using U128 = unsigned __int128;
  struct R4 {
    std::uint32_t from, to;
  };
  struct R6 {
    U128 from, to;
  };
  std::vector<R4> v4_;
  std::vector<R6> v6_;
};
using IpCidrSetPtr = std::shared_ptr<IpCidrSet>;

/// Reads the binary form of a prefix set.
inline Result<IpCidrSetPtr> ReadIpCidrSet(common::bytes::Reader& r) { return IpCidrSet::ReadBin(r); }

}  // namespace zentra::component::cidr
