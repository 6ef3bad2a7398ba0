#pragma once
// The TUN settings record as the listener layer keeps it: ordering its lists
// so that equality ignores the order they were written in, the equality that
// decides between reloading and restarting the device, and the text form of
// the user-id and port ranges.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "config/config.h"

namespace zentra::listener::tun {

/// The record: the section's keys with the device's IPv4 addresses.
using Tun = zentra::config::Tun;

/// Sorts the lists whose order does not matter (texts by bytes, prefixes IPv4
/// first, shorter first, then by address; numbers ascending). The loopback
/// list and the port exclusions keep their order.
void Sort(Tun& t);
/// Field by field, lists item by item; the port exclusions are not compared,
/// so a change of only those reloads.
bool Equal(const Tun& a, const Tun& b);

template <class T>
struct Range {
  T start = 0;
  T end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
using UidRange = Range<std::uint32_t>;
using PortRange = Range<std::uint16_t>;

/// Appends the ranges of `texts` ("start:end", bases by prefix) to `out`; the
/// first bad text ends the parse with its error. A port bound above 65535 is
/// refused with "value out of range".
Result<void> ParseRanges(const std::vector<std::string>& texts, std::vector<UidRange>& out);
Result<void> ParseRanges(const std::vector<std::string>& texts, std::vector<PortRange>& out);

}  // namespace zentra::listener::tun
