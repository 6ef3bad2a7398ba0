#pragma once
// Stand-ins for the shared contracts until they land on this branch.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"

namespace zentra::constant {

enum class RuleType : std::int64_t {
  Domain, DomainSuffix, DomainKeyword, DomainRegex, DomainWildcard, GeoSite, GeoIP, SrcGeoIP,
  IPASN, SrcIPASN, IPCIDR, SrcIPCIDR, IPSuffix, SrcIPSuffix, SrcPort, DstPort, InPort, DSCP,
  InUser, InName, InType, ProcessName, ProcessPath, ProcessNameRegex, ProcessPathRegex, RuleSet,
  Network, Uid, SubRules, Match, AND, OR, NOT,
};
inline std::string String(RuleType t) {
  static const char* const k[] = {
      "Domain", "DomainSuffix", "DomainKeyword", "DomainRegex", "DomainWildcard", "GeoSite",
      "GeoIP", "SrcGeoIP", "IPASN", "SrcIPASN", "IPCIDR", "SrcIPCIDR", "IPSuffix", "SrcIPSuffix",
      "SrcPort", "DstPort", "InPort", "DSCP", "InUser", "InName", "InType", "ProcessName",
      "ProcessPath", "ProcessNameRegex", "ProcessPathRegex", "RuleSet", "Network", "Uid",
      "SubRules", "Match", "AND", "OR", "NOT"};
  auto i = static_cast<std::int64_t>(t);
  return i >= 0 && i <= 32 ? k[i] : "Unknown";
}

enum class NetWork : std::int64_t { TCP = 0, UDP = 1, ALLNet = 2 };
inline std::string String(NetWork n) {
  switch (n) {
    case NetWork::TCP: return "tcp";
    case NetWork::UDP: return "udp";
    case NetWork::ALLNet: return "all";
  }
  return "invalid";
}

enum class Type : std::int64_t {
  HTTP, HTTPS, SOCKS4, SOCKS5, SHADOWSOCKS, VMESS, VLESS, REDIR, TPROXY, TROJAN, TUNNEL, TUN,
  TUIC, HYSTERIA2, ANYTLS, INNER,
};
inline Result<Type> ParseType(const std::string& s) {
  static const char* const k[] = {"HTTP", "HTTPS", "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",
                                  "VLESS", "REDIR", "TPROXY", "TROJAN", "TUNNEL", "TUN", "TUIC",
                                  "HYSTERIA2", "ANYTLS", "INNER"};
  for (int i = 0; i < 16; ++i)
    if (s == k[i]) return static_cast<Type>(i);
  return Fail(Errorf("unknown type: {}", s));
}

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  common::netip::Addr SrcIP;
  common::netip::Addr DstIP;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  std::uint8_t DSCP = 0;
  std::string SniffHost;
};

struct RuleMatchHelper {
  std::function<void()> ResolveIP;
  std::function<void()> FindProcess;
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string Adapter() const = 0;
  virtual std::pair<bool, std::string> Match(Metadata& metadata,
                                             const RuleMatchHelper& helper) const = 0;
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

}  // namespace zentra::constant

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace zentra::common::utils {

template <class T>
struct Range {
  T start;
  T end;
  bool Contains(T v) const { return start <= v && v <= end; }
};

template <class T>
class IntRanges {
 public:
  std::vector<Range<T>> ranges;
  bool Check(T v) const {
    if (ranges.empty()) return true;
    for (const auto& r : ranges)
      if (r.Contains(v)) return true;
    return false;
  }
  bool empty() const { return ranges.empty(); }
};

template <class T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view s) {
  static const Error errIntRanges("intRanges error");
  auto trim = [](std::string_view v, std::string_view cut) {
    while (!v.empty() && cut.find(v.front()) != cut.npos) v.remove_prefix(1);
    while (!v.empty() && cut.find(v.back()) != cut.npos) v.remove_suffix(1);
    return v;
  };
  s = trim(s, " \t\r\n\v\f");
  IntRanges<T> out;
  if (s.empty() || s == "*") return out;
  std::string text(s);
  for (char& c : text)
    if (c == ',') c = '/';
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    auto p = rest.find('/');
    pieces.push_back(rest.substr(0, p));
    if (p == rest.npos) break;
    rest.remove_prefix(p + 1);
  }
  if (pieces.size() > 28)
    return Fail(Errorf("{}, too many ranges to use, maximum support 28 ranges", errIntRanges));
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    std::vector<T> vals;
    std::string_view pr = piece;
    for (;;) {
      auto p = pr.find('-');
      auto part = trim(pr.substr(0, p), "[ ]");
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() ||
          v > std::numeric_limits<T>::max() || vals.size() == 2)
        return Fail(errIntRanges);
      vals.push_back(static_cast<T>(v));
      if (p == pr.npos) break;
      pr.remove_prefix(p + 1);
    }
    if (vals.size() == 1) vals.push_back(vals[0]);
    out.ranges.push_back({std::min(vals[0], vals[1]), std::max(vals[0], vals[1])});
  }
  return out;
}

}  // namespace zentra::common::utils
