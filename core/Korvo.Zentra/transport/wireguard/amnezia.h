#pragma once
// The AmneziaWG form of the wire: junk datagrams before each initiation,
// random padding before each message kind (s1 to s4), message types replaced
// by chosen header values or ranges (h1 to h4), and the tagged "special
// junk" datagrams i1 to i5. With nothing set the wire is plain WireGuard.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "transport/wireguard/crypto.h"

namespace zentra::transport::wireguard {

/// A header value, or an inclusive range of them ("5-10") from which each
/// message draws one.
struct HeaderRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool Contains(std::uint32_t v) const { return v >= lo && v <= hi; }
};
Result<HeaderRange> ParseHeaderRange(std::string_view s);

struct AmneziaConfig {
  int jc = 0, jmin = 0, jmax = 0;
  int s[4] = {0, 0, 0, 0};  // s1..s4: padding before initiation, response, cookie, transport
  std::optional<HeaderRange> h[4];
  std::string i[5];
  // j1..j3 and itime are kept as given; see the note in amnezia.cpp.
  std::string j[3];
  std::int64_t itime = 0;

  /// Sets one key; nullopt when `key` is not an AmneziaWG key.
  std::optional<Result<void>> Set(std::string_view key, std::string_view value);
  /// The header range of message type 1 to 4.
  HeaderRange Header(std::uint32_t type) const { return h[type - 1].value_or(HeaderRange{type, type}); }
  int Padding(std::uint32_t type) const { return s[type - 1]; }
  /// Whether the settings are coherent (ranges apart, sizes in bounds).
  Result<void> Check() const;
};

using RandomFn = std::function<void(MutBytes)>;

/// The datagram of a standard message `msg` of `type` on the wire: padding
/// first, then the message with its first four bytes the header value.
std::vector<std::uint8_t> AwgEncode(const AmneziaConfig& c, Bytes msg, std::uint32_t type, const RandomFn& random);

/// A received datagram turned back into a standard message in place: its
/// type (1 to 4) and the message view, or nullopt for anything else (junk).
struct Decoded {
  std::uint32_t type = 0;
  MutBytes msg;
};
std::optional<Decoded> AwgDecode(const AmneziaConfig& c, MutBytes datagram);

/// The datagrams sent before an initiation: i1..i5 (those set), then jc junk
/// datagrams of random sizes between jmin and jmax.
std::vector<std::vector<std::uint8_t>> AwgPreamble(const AmneziaConfig& c, const RandomFn& random,
                                                   std::uint32_t counter, std::uint64_t unix_secs);

/// One tagged packet: <b 0x..> literal bytes, <r n> random bytes, <rc n>
/// random letters, <rd n> random digits, <t> the time in seconds (4 bytes,
/// big-endian), <c> a counter (4 bytes, big-endian).
Result<std::vector<std::uint8_t>> AwgTagPacket(std::string_view spec, const RandomFn& random, std::uint32_t counter,
                                               std::uint64_t unix_secs);

}  // namespace zentra::transport::wireguard
