// The HTTP and TLS parsers and the sniffer factory.

#include <algorithm>
#include <array>

#include "common/netip/addr.h"
#include "common/strings/strings.h"
#include "component/sniffer/sniffer.h"

namespace zentra::component::sniffer {
namespace {

using common::strings::Lower;
using common::strings::Trim;

bool IsIP(std::string_view s) { return common::netip::ParseAddr(s).has_value(); }

// The size check comes first because a lone "[" would make size() - 2 wrap around. Brackets are
// peeled off only to test for an address: "[::1]" is refused, while a bracketed value that is no
// address is returned with its brackets.
Result<std::string> ParseHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && IsIP(host.substr(1, host.size() - 2)))
    return Fail(ErrHostIsIP);
  if (IsIP(host)) return Fail(ErrHostIsIP);
  return std::string(host);
}

// Big-endian read with no bounds check of its own, so callers must ensure at + 1 is inside the
// span. Bytes 0x02 0x00 give 512.
std::uint16_t Be16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}

}  // namespace

Error NeedAtLeastData(std::size_t length, const Error& err) {
  // Unwrapping finds `err`; the length rides along as a detail.
  return Error::WrapAll(fmt::format("{}, need at least length: {}", err.Text(), length),
                        {err, Error::WithDetail(err.Text(), NeedAtLeast{length})});
}

Result<std::string> SniffHTTP(std::span<const std::byte> data) {
  static constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                               "options", "connect", "patch", "trace"};
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool method = false;
  // The first method longer than the input ends the loop with ErrNoClue, so the order of the table
  // decides when input is rejected. "XYZXYZ" fails the comparisons up to "delete" and stops at
  // "options"; a seventh byte lets every method be compared and turns the answer into
  // ErrNotHTTPMethod.
  for (auto m : kMethods) {
    if (text.size() < m.size()) return Fail(ErrNoClue);
    if (Lower(text.substr(0, m.size())) == m) {
      method = true;
      break;
    }
  }
  if (!method) return Fail(ErrNotHTTPMethod);

  // Starting at the first newline skips the request line; without a newline there is no header to
  // scan yet.
  std::size_t start = text.find('\n');
  while (start != std::string_view::npos) {
    ++start;
    const std::size_t end = text.find('\n', start);
    // Lines are cut at LF only, so a CR stays at the end of the piece. A bare LF line is empty and
    // ends the scan, but a CRLF blank line is "\r" and does not.
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.empty()) break;
    if (auto colon = line.find(':'); colon != std::string_view::npos && Lower(line.substr(0, colon)) == "host") {
      const std::string value = Lower(Trim(line.substr(colon + 1)));
      auto split = common::netip::SplitHostPort(value);
      if (!split) {
        // A value without a port is a plain host and still usable. This case is recognised by the
        // wording of the error, so it depends on the text SplitHostPort produces.
        if (split.error().Text().find("missing port in address") != std::string::npos) return ParseHost(value);
        return Fail(split.error());
      }
      if (IsIP(split->first)) return Fail(ErrHostIsIP);
      return split->first;
    }
    // After a last line without a newline, end is npos and the loop stops.
    start = end;
  }
  return Fail(ErrNoClue);
}

Result<std::string> SniffTLS(std::span<const std::byte> data) {
  if (data.size() < 5) return Fail(ErrNoClue);
  // 22 is the handshake record type and 3 the major version; the minor version byte is not looked
  // at.
  if (std::to_integer<unsigned>(data[0]) != 22 || std::to_integer<unsigned>(data[1]) != 3) return Fail(ErrNotTLSHeader);
  const std::size_t len = Be16(data, 3);
  // The record length excludes the 5-byte header: a length field of 512 asks for 517 bytes in
  // total. The error still matches ErrNoClue.
  if (data.size() < len + 5) return Fail(NeedAtLeastData(len + 5, ErrNoClue));
  return ReadClientHello(data.subspan(5, len));
}

// Every length is checked against what remains before the bytes it covers
// are read.
Result<std::string> ReadClientHello(std::span<const std::byte> msg) {
  // The 4-byte handshake header, 2-byte version and 32-byte random put the session ID length at
  // offset 38.
  if (msg.size() <= 41) return Fail(ErrNoClue);
  const std::size_t session = std::to_integer<std::size_t>(msg[38]);
  if (session > 32) return Fail(ErrNoClue);
  std::span<const std::byte> rest = msg.subspan(39);
  // The extra 2 covers the cipher suite length, which is read right after the session ID is
  // skipped.
  if (rest.size() < session + 2) return Fail(ErrNoClue);
  rest = rest.subspan(session);

  const std::size_t suites = Be16(rest, 0);
  rest = rest.subspan(2);
  // Each suite takes two bytes, so an odd length cannot be valid.
  if (suites % 2 == 1 || rest.size() < suites) return Fail(ErrNotClientHello);
  rest = rest.subspan(suites);

  if (rest.empty()) return Fail(ErrNoClue);
  const std::size_t compression = std::to_integer<std::size_t>(rest[0]);
  rest = rest.subspan(1);
  if (rest.size() < compression) return Fail(ErrNoClue);
  rest = rest.subspan(compression);

  if (rest.size() < 2) return Fail(ErrNotClientHello);
  // The extensions must fill the rest of the message exactly; both missing and surplus bytes are
  // refused.
  if (Be16(rest, 0) != rest.size() - 2) return Fail(ErrNotClientHello);
  rest = rest.subspan(2);

  while (true) {
    // All extensions were walked and none gave a host name.
    if (rest.empty()) return Fail(ErrNotTLSHeader);
    if (rest.size() < 4) return Fail(ErrNotClientHello);
    const std::uint16_t type = Be16(rest, 0);
    const std::size_t length = Be16(rest, 2);
    rest = rest.subspan(4);
    if (rest.size() < length) return Fail(ErrNotClientHello);
    std::span<const std::byte> ext = rest.first(length);
    rest = rest.subspan(length);
    // Type 0 is the server_name extension.
    if (type != 0) continue;

    // Testing length < 2 first keeps Be16 inside ext. For "a.test" the entry takes 1 + 2 + 6 = 9
    // bytes, so the list length is 9 and the extension length 11.
    if (length < 2 || std::size_t{Be16(ext, 0)} + 2 != length) return Fail(ErrNotClientHello);
    std::span<const std::byte> names = ext.subspan(2);
    while (!names.empty()) {
      if (names.size() < 3) return Fail(ErrNotClientHello);
      const unsigned name_type = std::to_integer<unsigned>(names[0]);
      const std::size_t n = Be16(names, 1);
      names = names.subspan(3);
      if (names.size() < n) return Fail(ErrNotClientHello);
      const std::string_view name(reinterpret_cast<const char*>(names.data()), n);
      names = names.subspan(n);
      // Name type 0 is a host name; other types are stepped over by their length.
      if (name_type != 0) continue;
      if (name.ends_with('.')) return Fail(ErrNotClientHello);
      return std::string(name);
    }
  }
}

Result<std::string> TLSSniffer::SniffData(std::span<const std::byte> data) const { return SniffTLS(data); }

std::string HTTPSniffer::Protocol() const {
  switch (version_) {
    case 0: return "http1";
    case 1: return "http2";
    default: return "unknown";
  }
}

Result<std::string> HTTPSniffer::SniffData(std::span<const std::byte> data) const { return SniffHTTP(data); }

Result<SnifferPtr> NewSniffer(constant::sniffer::Type type, PortRanges ports) {
  using constant::sniffer::Type;
  // Non-empty ports are moved out, so this may run only once per call; the switch picks a single
  // case.
  auto or_default = [&](std::uint16_t port) {
    return ports.empty() ? PortRanges({common::utils::Range<std::uint16_t>{port, port}}) : std::move(ports);
  };
  switch (type) {
    case Type::TLS: return std::make_shared<TLSSniffer>(or_default(443));
    case Type::HTTP: return std::make_shared<HTTPSniffer>(or_default(80));
    case Type::QUIC: return std::make_shared<QuicSniffer>(or_default(443));
  }
  // Reached when the value matches no enumerator above, such as one cast from an integer.
  return Fail(ErrUnsupportedSniffer);
}

}  // namespace zentra::component::sniffer
