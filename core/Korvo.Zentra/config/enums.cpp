/*
 * Converts the configuration's enumerations to and from text through one table per enumeration. A
 * value's number is its index in the table, so Text reads the entry at that index and Find returns
 * the index of the matching entry. Reordering a table, or the enumeration behind it, without the
 * other changes what the texts mean.
 */
#include "config/enums.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zentra::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned parameter matters: std::tolower has undefined behaviour for negative char values
  // other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

template <class E, std::size_t N>
std::string Text(E v, const std::array<std::string_view, N>& texts) {
  // The cast makes a negative value huge, so it also falls outside the table and gives "unknown".
  auto i = static_cast<std::size_t>(v);
  return i < N ? std::string(texts[i]) : "unknown";
}

// Looks the lower-cased text up among the accepted ones (`accepted` first).
template <class E, std::size_t N>
Result<E> Find(std::string_view s, const std::array<std::string_view, N>& accepted, std::size_t count,
               const char* error) {
  // Only the input is lowered, so the accepted texts must be in lower case already; "RULE" then
  // finds "rule".
  std::string l = Lower(s);
  for (std::size_t i = 0; i < count && i < N; ++i)
    if (l == accepted[i]) return static_cast<E>(i);
  return Fail(Error(error));
}

constexpr std::array<std::string_view, 5> kLevels{"debug", "info", "warning", "error", "silent"};
constexpr std::array<std::string_view, 3> kModes{"global", "rule", "direct"};
constexpr std::array<std::string_view, 3> kFind{"strict", "always", "off"};
constexpr std::array<std::string_view, 3> kStacks{"gVisor", "System", "Mixed"};
// Parsing needs this lower-case twin in the same order, since "gVisor" in the display table could
// never equal a lowered input.
constexpr std::array<std::string_view, 3> kStacksLower{"gvisor", "system", "mixed"};
constexpr std::array<std::string_view, 4> kDNS{"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 2> kFilter{"blacklist", "whitelist"};

}  // namespace

std::string ToString(LogLevel v) { return Text(v, kLevels); }
std::string ToString(TunnelMode v) { return Text(v, kModes); }
std::string ToString(FindProcessMode v) { return Text(v, kFind); }
std::string ToString(TUNStack v) { return Text(v, kStacks); }
std::string ToString(DNSMode v) { return Text(v, kDNS); }
std::string ToString(FilterMode v) { return Text(v, kFilter); }

Result<LogLevel> ParseLogLevel(std::string_view s) { return Find<LogLevel>(s, kLevels, 5, "invalid log-level"); }
Result<TunnelMode> ParseTunnelMode(std::string_view s) { return Find<TunnelMode>(s, kModes, 3, "invalid mode"); }
Result<FindProcessMode> ParseFindProcessMode(std::string_view s) {
  return Find<FindProcessMode>(s, kFind, 3, "invalid find process mode");
}
Result<TUNStack> ParseTUNStack(std::string_view s) { return Find<TUNStack>(s, kStacksLower, 3, "invalid tun stack"); }
// "hosts" is set only by the tunnel, never read from configuration.
Result<DNSMode> ParseDNSMode(std::string_view s) { return Find<DNSMode>(s, kDNS, 3, "invalid mode"); }
Result<FilterMode> ParseFilterMode(std::string_view s) { return Find<FilterMode>(s, kFilter, 2, "invalid mode"); }

}  // namespace zentra::config
