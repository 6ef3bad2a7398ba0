/*
 * Brings TUN settings into a comparable order, compares them, and parses numeric ranges. Equal
 * compares lists item by item, so records whose lists differ only in order match only after both
 * have gone through Sort. Both ParseRanges overloads share one template, which splits each text at
 * its colon and hands the two halves to ParseBound with the bit width of the element type.
 */
#include "listener/tun/config.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace zentra::listener::tun {
namespace {

namespace netip = common::netip;

// An absent list stays absent; the overload below serves fields that are plain vectors, so Sort
// can use one name for both.
template <class T>
void SortList(zentra::config::OptList<T>& l) {
  if (l) std::sort(l->begin(), l->end());
}
template <class T>
void SortList(std::vector<T>& l) {
  std::sort(l.begin(), l.end());
}

// Family decides first, then prefix length, then address: a /8 sorts before a /16 of the same
// family even when its address is higher.
bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  if (a.Addr().Is4() != b.Addr().Is4()) return a.Addr().Is4();
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  return a.Addr() < b.Addr();
}
void SortPrefixes(zentra::config::Prefixes& l) {
  if (l) std::sort(l->begin(), l->end(), PrefixLess);
}

// An absent list and an empty one are the same setting.
template <class T>
bool ListEqual(const zentra::config::OptList<T>& a, const zentra::config::OptList<T>& b) {
  const std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  // The zero test must come first: with equal counts of zero, either list may be absent and must
  // not be dereferenced.
  return na == 0 || *a == *b;
}
template <class T>
bool ListEqual(const std::vector<T>& a, const std::vector<T>& b) {
  return a == b;
}

// An unsigned number of up to 64 bits: decimal, or 0x / 0o / 0 / 0b prefixed.
Result<std::uint64_t> ParseBound(std::string_view s, int bits) {
  // The prefix is stripped from this copy, while s stays whole for the error texts.
  std::string_view d = s;
  int base = 10;
  // A lone "0" has no prefix and is read as decimal. "0x1F" gives 31 and "010" gives 8, while "08"
  // fails because 8 is no octal digit.
  if (d.size() > 1 && d[0] == '0') {
    // Setting this bit turns an upper-case letter into lower case, so 0X, 0O and 0B work too.
    const char p = static_cast<char>(d[1] | 0x20);
    if (p == 'x') base = 16, d.remove_prefix(2);
    else if (p == 'o') base = 8, d.remove_prefix(2);
    else if (p == 'b') base = 2, d.remove_prefix(2);
    else base = 8, d.remove_prefix(1);
  }
  const Error syntax(fmt::format("parsing \"{}\": invalid syntax", s));
  // Catches an empty bound and a prefix with nothing after it, such as "0x".
  if (d.empty()) return Fail(syntax);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    else return Fail(syntax);
    if (digit >= base) return Fail(syntax);
    // Tested before the multiplication, which could wrap. The loop goes on after an overflow so
    // that a bad character further along is still reported as a syntax error; the wrapped value is
    // never returned.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
      overflow = true;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  // The width test comes first because shifting a 64-bit value by 64 is undefined. For 16 bits,
  // 65535 >> 16 is 0 and passes, while 65536 >> 16 is 1 and is refused.
  if (overflow || (bits < 64 && v >> bits != 0))
    return Fail(Error(fmt::format("parsing \"{}\": value out of range", s)));
  return v;
}

template <class T>
Result<void> ParseRangesOf(const std::vector<std::string>& texts, std::vector<Range<T>>& out) {
  // For an unsigned type this is its full width: 32 for user ids, 16 for ports.
  constexpr int kBits = std::numeric_limits<T>::digits;
  for (const auto& text : texts) {
    // Only the first colon splits the text, so "1:2:3" leaves "2:3" as the end, which ParseBound
    // rejects.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return Fail(Error("missing ':' in range: " + text));
    // Checked before the end, so a lone ":" is reported as a missing start.
    if (colon == 0) return Fail(Error("missing range start: " + text));
    if (colon == text.size() - 1) return Fail(Error("missing range end: " + text));
    auto start = ParseBound(std::string_view(text).substr(0, colon), kBits);
    if (!start) return Fail(Error::Wrap("parse range start: " + start.error().Text(), start.error()));
    auto end = ParseBound(std::string_view(text).substr(colon + 1), kBits);
    if (!end) return Fail(Error::Wrap("parse range end: " + end.error().Text(), end.error()));
    // The casts lose nothing, since ParseBound has held both values to the width of T. Ranges
    // appended before a later text fails remain in out.
    out.push_back({static_cast<T>(*start), static_cast<T>(*end)});
  }
  return {};
}

}  // namespace

// Reorders the record in place, so a caller that needs the written order must keep a copy.
void Sort(Tun& t) {
  auto& o = t.Options;
  SortList(o.DNSHijack);
  SortList(o.RouteAddressSet);
  SortList(o.RouteExcludeAddressSet);
  SortList(o.IncludeInterface);
  SortList(o.ExcludeInterface);
  SortList(o.IncludeUIDRange);
  SortList(o.ExcludeUIDRange);
  SortList(o.IncludePackage);
  SortList(o.ExcludePackage);
  SortPrefixes(t.Inet4Address);
  SortPrefixes(o.Inet6Address);
  SortPrefixes(o.RouteAddress);
  SortPrefixes(o.RouteExcludeAddress);
  SortPrefixes(o.Inet4RouteAddress);
  SortPrefixes(o.Inet6RouteAddress);
  SortPrefixes(o.Inet4RouteExcludeAddress);
  SortPrefixes(o.Inet6RouteExcludeAddress);
  SortList(o.IncludeUID);
  SortList(o.ExcludeUID);
  SortList(o.IncludeAndroidUser);
}

// A field left out of this chain can change without making two records unequal, so a new setting
// has to be added here to count. The IPv4 addresses are compared apart because they sit on the
// record itself, not in its options.
bool Equal(const Tun& a, const Tun& b) {
  const auto& x = a.Options;
  const auto& y = b.Options;
#define SAME(f) (x.f == y.f)
#define SAME_LIST(f) ListEqual(x.f, y.f)
  return SAME(Enable) && SAME(Device) && SAME(Stack) && SAME_LIST(DNSHijack) && SAME(AutoRoute) &&
         SAME(AutoDetectInterface) && SAME(MTU) && SAME(GSO) && SAME(GSOMaxSize) &&
         ListEqual(a.Inet4Address, b.Inet4Address) && SAME_LIST(Inet6Address) && SAME(IPRoute2TableIndex) &&
         SAME(IPRoute2RuleIndex) && SAME(AutoRedirect) && SAME(AutoRedirectInputMark) &&
         SAME(AutoRedirectOutputMark) && SAME_LIST(LoopbackAddress) && SAME(StrictRoute) && SAME_LIST(RouteAddress) &&
         SAME_LIST(RouteAddressSet) && SAME_LIST(RouteExcludeAddress) && SAME_LIST(RouteExcludeAddressSet) &&
         SAME_LIST(IncludeInterface) && SAME_LIST(ExcludeInterface) && SAME_LIST(IncludeUID) &&
         SAME_LIST(IncludeUIDRange) && SAME_LIST(ExcludeUID) && SAME_LIST(ExcludeUIDRange) &&
         SAME_LIST(IncludeAndroidUser) && SAME_LIST(IncludePackage) && SAME_LIST(ExcludePackage) &&
         SAME(EndpointIndependentNat) && SAME(UDPTimeout) && SAME(DisableICMPForwarding) && SAME(FileDescriptor) &&
         SAME_LIST(Inet4RouteAddress) && SAME_LIST(Inet6RouteAddress) && SAME_LIST(Inet4RouteExcludeAddress) &&
         SAME_LIST(Inet6RouteExcludeAddress) && SAME(RecvMsgX) && SAME(SendMsgX);
#undef SAME
#undef SAME_LIST
}

// The element type of out selects the overload and with it the largest bound accepted.
Result<void> ParseRanges(const std::vector<std::string>& texts, std::vector<UidRange>& out) {
  return ParseRangesOf(texts, out);
}
Result<void> ParseRanges(const std::vector<std::string>& texts, std::vector<PortRange>& out) {
  return ParseRangesOf(texts, out);
}

}  // namespace zentra::listener::tun
