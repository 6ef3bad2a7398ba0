/*
 * Turns the option groups of a proxy entry into what the transports take. The field tables tie
 * each struct member to its key in the entry, and the decoder fills the structs through them. The
 * functions after them work on the filled values: they build a WebSocket configuration, check and
 * decode the REALITY keys, read a bandwidth text and write a destination as a SOCKS address. They
 * keep no state between calls; the tables are built on first use and stay for the life of the
 * program.
 */
#include "adapter/outbound/options.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/base64/base64.h"
#include "common/http/http.h"
#include "common/structure/fields.h"

namespace zentra::adapter::outbound {

namespace structure = common::structure;

const structure::FieldTable<RealityOptions>& RealityOptions::Fields() {
  // A function-local static is built once, even when several threads come first together, so the
  // returned reference stays valid. The other tables work the same way.
  static const structure::FieldTable<RealityOptions> t{
      structure::F<&RealityOptions::PublicKey>("PublicKey", {{"proxy", "public-key"}}),
      structure::F<&RealityOptions::ShortID>("ShortID", {{"proxy", "short-id"}}),
      structure::F<&RealityOptions::SupportX25519MLKEM768>("SupportX25519MLKEM768",
                                                           {{"proxy", "support-x25519mlkem768"}}),
  };
  return t;
}

const structure::FieldTable<WSOptions>& WSOptions::Fields() {
  static const structure::FieldTable<WSOptions> t{
      structure::F<&WSOptions::Path>("Path", {{"proxy", "path,omitempty"}}),
      structure::F<&WSOptions::Headers>("Headers", {{"proxy", "headers,omitempty"}}),
      structure::F<&WSOptions::MaxEarlyData>("MaxEarlyData", {{"proxy", "max-early-data,omitempty"}}),
      structure::F<&WSOptions::EarlyDataHeaderName>("EarlyDataHeaderName",
                                                    {{"proxy", "early-data-header-name,omitempty"}}),
      structure::F<&WSOptions::V2rayHttpUpgrade>("V2rayHttpUpgrade", {{"proxy", "v2ray-http-upgrade,omitempty"}}),
      structure::F<&WSOptions::V2rayHttpUpgradeFastOpen>("V2rayHttpUpgradeFastOpen",
                                                         {{"proxy", "v2ray-http-upgrade-fast-open,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<GrpcOptions>& GrpcOptions::Fields() {
  static const structure::FieldTable<GrpcOptions> t{
      structure::F<&GrpcOptions::GrpcServiceName>("GrpcServiceName", {{"proxy", "grpc-service-name,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<HTTPOptions>& HTTPOptions::Fields() {
  static const structure::FieldTable<HTTPOptions> t{
      structure::F<&HTTPOptions::Method>("Method", {{"proxy", "method,omitempty"}}),
      structure::F<&HTTPOptions::Path>("Path", {{"proxy", "path,omitempty"}}),
      structure::F<&HTTPOptions::Headers>("Headers", {{"proxy", "headers,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<HTTP2Options>& HTTP2Options::Fields() {
  static const structure::FieldTable<HTTP2Options> t{
      structure::F<&HTTP2Options::Host>("Host", {{"proxy", "host,omitempty"}}),
      structure::F<&HTTP2Options::Path>("Path", {{"proxy", "path,omitempty"}}),
  };
  return t;
}

transport::ws::WebsocketConfig WebsocketConfigOf(const WSOptions& ws, std::string host, std::string port,
                                                 std::string client_fingerprint) {
  transport::ws::WebsocketConfig cfg;
  cfg.Host = std::move(host);
  cfg.Port = std::move(port);
  cfg.Path = ws.Path;
  // Header names are brought to their canonical form, so that user-agent in an entry becomes
  // User-Agent and is found under the usual spelling.
  for (const auto& [k, v] : ws.Headers) cfg.Headers.Add(common::http::CanonicalHeaderKey(k), v);
  cfg.MaxEarlyData = ws.MaxEarlyData;
  cfg.EarlyDataHeaderName = ws.EarlyDataHeaderName;
  cfg.V2rayHttpUpgrade = ws.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = ws.V2rayHttpUpgradeFastOpen;
  cfg.ClientFingerprint = std::move(client_fingerprint);
  return cfg;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Has three outcomes: no value when the public key is empty, which means REALITY is not in use and
// the short id is not even looked at, an error for a malformed key or id, and otherwise the
// decoded configuration.
Result<std::optional<RealityConfig>> RealityOptions::Parse() const {
  if (PublicKey.empty()) return std::nullopt;
  RealityConfig cfg;
  cfg.SupportX25519MLKEM768 = SupportX25519MLKEM768;
  auto key = common::base64::Decode(PublicKey, common::base64::Encoding::RawURL);
  // The length must match exactly, as the copy below writes as many bytes as were decoded into a
  // fixed array.
  if (!key || key->size() != cfg.PublicKey.size()) return Fail(Error("invalid REALITY public key"));
  std::copy(key->begin(), key->end(), reinterpret_cast<char*>(cfg.PublicKey.data()));
  // Bounds the writes in the loop. The division rounds down, so an odd length can pass here and is
  // caught by the next test.
  if (ShortID.size() / 2 > cfg.ShortID.size()) return Fail(Error("invalid REALITY short id"));
  if (ShortID.size() % 2 != 0) return Fail(Error("invalid REALITY short ID"));
  for (std::size_t i = 0; i < ShortID.size(); i += 2) {
    const int hi = HexValue(ShortID[i]), lo = HexValue(ShortID[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("invalid REALITY short ID"));
    // Two digits make one byte: "a1" gives 10 << 4 | 1 = 161. A shorter id fills the front of the
    // array and leaves the rest as it was.
    cfg.ShortID[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return cfg;
}

// Returns bytes per second, and 0 for text it cannot read. A bare number counts as megabits: "100"
// becomes "100 Mbps", then 100 * 1000000 / 8 = 12500000. The second call cannot recurse again,
// because the unit keeps the integer parse from reaching the end. A negative number ends as 0,
// since its sign is no digit.
std::uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  {
    std::int64_t n = 0;
    // from_chars does not accept a leading plus, so it is stepped over.
    auto [end, ec] = std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size())
      return StringToBps(std::to_string(n) + " Mbps");
  }
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return 0;
  const std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsSpace(s[i])) ++i;
  std::uint64_t mul = 1;
  if (i < s.size()) {
    // The prefixes are decimal and case-sensitive; a lower-case m falls through and fails the unit
    // test below.
    switch (s[i]) {
      case 'K': mul = 1000ULL; ++i; break;
      case 'M': mul = 1000ULL * 1000; ++i; break;
      case 'G': mul = 1000ULL * 1000 * 1000; ++i; break;
      case 'T': mul = 1000ULL * 1000 * 1000 * 1000; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  // The case of the letter decides: "10 Mbps" gives 1250000, "10 MBps" gives 10000000.
  const bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars leaves n untouched when the number is too large, so without this line it would
  // count as 0.
  if (ec == std::errc::result_out_of_range) n = std::numeric_limits<std::uint64_t>::max();
  n *= mul;  // wraps at 64 bits
  return bits ? n / 8 : n;
}

const Error ErrHostTooLong{"host name too long"};

// Writes type, address and port as SOCKS5 does. A host name wins over an IP address, so the name
// is resolved at the far end. Its length goes into a single byte, hence the limit of 255.
Result<std::vector<std::uint8_t>> SerializesSocksAddr(const constant::Metadata& m) {
  if (m.Host.size() > 255) return Fail(ErrHostTooLong);
  std::vector<std::uint8_t> out;
  if (!m.Host.empty()) {
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    out.push_back(0x01);
    out.insert(out.end(), m.DstIP.data(), m.DstIP.data() + 4);
  } else if (m.DstIP.IsValid()) {
    out.push_back(0x04);
    const auto b = m.DstIP.As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // With neither host nor address, an empty name is written, so the result still has a type, a
    // length and a port.
    out.push_back(0x03);
    out.push_back(0x00);
  }
  // The port goes high byte first: 443 becomes 01 BB.
  out.push_back(static_cast<std::uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<std::uint8_t>(m.DstPort & 0xFF));
  return out;
}

}  // namespace zentra::adapter::outbound
