/*
 * Parses and checks the settings that change how WireGuard messages look on the wire, and applies
 * them to packets. Set stores one key at a time; Check then judges the values against each other,
 * which has to wait until all keys are in. AwgEncode puts random padding before a message and
 * replaces its type word, and AwgDecode undoes both, so the two ends need matching paddings and
 * header ranges. AwgPreamble builds separate packets from the tag templates, through AwgTagPacket,
 * and from plain random junk. Randomness, counter and time come from the caller.
 */
#include "transport/wireguard/amnezia.h"

#include <charconv>
#include <cstring>

#include "transport/wireguard/noise.h"

// j1..j3 and itime: their published meaning (junk sent on an interval) could
// not be confirmed; the device accepts and keeps them and sends nothing for
// them.

namespace zentra::transport::wireguard {
namespace {

constexpr int kMaxPadding = 1024;  // keeps every message within a datagram

// The whole text has to be the number: "12x", an empty text, a leading space or plus sign and a
// value too big for T all fail.
template <class T>
Result<T> AwgNumber(std::string_view key, std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return Fail(Error("invalid " + std::string(key) + " value: " + std::string(v)));
  return out;
}

std::uint32_t AwgDraw(const HeaderRange& r, const RandomFn& random) {
  if (r.lo == r.hi) return r.lo;
  std::uint32_t x = 0;
  random(MutBytes(reinterpret_cast<std::uint8_t*>(&x), 4));
  // Computed in 64 bits: the full range 0 to 0xffffffff has 2^32 values, which would wrap to 0 in
  // 32 bits and make the modulo divide by zero. For 10 to 12 the span is 3, and x = 7 gives 10 + 1
  // = 11.
  const std::uint64_t span = std::uint64_t(r.hi) - r.lo + 1;
  return static_cast<std::uint32_t>(r.lo + x % span);
}

}  // namespace

// Takes "5" as the range 5 to 5 and "5-9" with both ends included. "9-5" and "5-" are errors.
Result<HeaderRange> ParseHeaderRange(std::string_view s) {
  const auto dash = s.find('-');
  auto lo = AwgNumber<std::uint32_t>("header", s.substr(0, dash));
  if (!lo) return Fail(lo.error());
  HeaderRange r{*lo, *lo};
  if (dash != std::string_view::npos) {
    auto hi = AwgNumber<std::uint32_t>("header", s.substr(dash + 1));
    if (!hi) return Fail(hi.error());
    if (*hi < *lo) return Fail(Error("invalid header range: " + std::string(s)));
    r.hi = *hi;
  }
  return r;
}

// Three outcomes: no value for a key that is not known here, an error for a bad value, and
// success. A failed key leaves its field as it was. Numbered keys count from 1, so "s3" fills
// s[2].
std::optional<Result<void>> AmneziaConfig::Set(std::string_view key, std::string_view value) {
  auto set_int = [&](int& field) -> Result<void> {
    auto n = AwgNumber<int>(key, value);
    if (!n) return Fail(n.error());
    if (*n < 0) return Fail(Error("invalid " + std::string(key) + " value: " + std::string(value)));
    field = *n;
    return {};
  };
  if (key == "jc") return set_int(jc);
  if (key == "jmin") return set_int(jmin);
  if (key == "jmax") return set_int(jmax);
  if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') return set_int(s[key[1] - '1']);
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto r = ParseHeaderRange(value);
    if (!r) return Result<void>(Fail(r.error()));
    h[key[1] - '1'] = *r;
    return Result<void>{};
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    // Kept as text; a malformed template is reported by Check.
    i[key[1] - '1'] = std::string(value);
    return Result<void>{};
  }
  if (key.size() == 2 && key[0] == 'j' && key[1] >= '1' && key[1] <= '3') {
    j[key[1] - '1'] = std::string(value);
    return Result<void>{};
  }
  if (key == "itime") {
    auto n = AwgNumber<std::int64_t>(key, value);
    if (!n) return Result<void>(Fail(n.error()));
    itime = *n;
    return Result<void>{};
  }
  return std::nullopt;
}

Result<void> AmneziaConfig::Check() const {
  if (jmin > jmax) return Fail(Error("jmin is greater than jmax"));
  if (jmax > 1280) return Fail(Error("jmax is too large"));
  for (int k = 0; k < 4; ++k)
    if (s[k] > kMaxPadding) return Fail(Error("s" + std::to_string(k + 1) + " is too large"));
  // Padded initiation and response sizes must tell the two apart.
  if (s[0] + int(kInitiationSize) == s[1] + int(kResponseSize))
    return Fail(Error("s1 and s2 make initiation and response the same size"));
  for (std::uint32_t a = 1; a <= 4; ++a)
    for (std::uint32_t b = a + 1; b <= 4; ++b) {
      const auto ra = Header(a), rb = Header(b);
      // Both ends are included, so 5-9 and 9-12 overlap at 9. The ranges must be disjoint because
      // AwgDecode tells the types apart by this value when the size alone does not.
      if (ra.lo <= rb.hi && rb.lo <= ra.hi) return Fail(Error("header values overlap"));
    }
  for (const auto& spec : i) {
    if (spec.empty()) continue;
    // A trial build that finds syntax and length errors early. Zeros can stand in for random
    // bytes, since the outcome does not depend on the values drawn.
    auto p = AwgTagPacket(spec, [](MutBytes b) { std::memset(b.data(), 0, b.size()); }, 0, 0);
    if (!p) return Fail(p.error());
  }
  return {};
}

std::vector<std::uint8_t> AwgEncode(const AmneziaConfig& c, Bytes msg, std::uint32_t type, const RandomFn& random) {
  const std::size_t pad = static_cast<std::size_t>(c.Padding(type));
  std::vector<std::uint8_t> out(pad + msg.size());
  if (pad > 0) random(MutBytes(out.data(), pad));
  std::memcpy(out.data() + pad, msg.data(), msg.size());
  // Has to follow the copy, because it overwrites the message's first four bytes, the type word.
  // The caller's message stays unchanged, and must hold at least those four bytes.
  PutLe32(out.data() + pad, AwgDraw(c.Header(type), random));
  return out;
}

// Works in place: the result is a view into `d`, so the buffer must outlive it. Nothing in `d` is
// changed unless a kind matches.
std::optional<Decoded> AwgDecode(const AmneziaConfig& c, MutBytes d) {
  struct Kind {
    std::uint32_t type;
    std::size_t size;  // exact size, or 0 for transport (minimum)
  };
  static constexpr Kind kinds[] = {{kTypeInitiation, kInitiationSize},
                                   {kTypeResponse, kResponseSize},
                                   {kTypeCookie, kCookieSize},
                                   {kTypeTransport, 0}};
  // Transport comes last because it accepts every size from its minimum up. A packet with the size
  // of another kind but a foreign header value falls through to it.
  for (const auto& k : kinds) {
    const std::size_t pad = static_cast<std::size_t>(c.Padding(k.type));
    const bool size_ok = k.size != 0 ? d.size() == pad + k.size : d.size() >= pad + kTransportMin;
    if (!size_ok) continue;
    // The size test before this guarantees that the four bytes being read exist.
    if (!c.Header(k.type).Contains(Le32(d.data() + pad))) continue;
    MutBytes msg = d.subspan(pad);
    PutLe32(msg.data(), k.type);
    return Decoded{k.type, msg};
  }
  return std::nullopt;
}

// Builds a packet from a template such as "<b 0x0aff><r 8><t>": two fixed bytes, eight random ones
// and the time. Tags are appended in order, spaces between them are skipped, and an unknown tag
// fails the whole template.
Result<std::vector<std::uint8_t>> AwgTagPacket(std::string_view spec, const RandomFn& random, std::uint32_t counter,
                                               std::uint64_t unix_secs) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  auto bad = [&](const std::string& why) { return Fail(Error("invalid tagged packet: " + why)); };
  auto put_be32 = [&](std::uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  while (pos < spec.size()) {
    if (spec[pos] == ' ') {
      ++pos;
      continue;
    }
    if (spec[pos] != '<') return bad("expected '<'");
    const auto end = spec.find('>', pos);
    if (end == std::string_view::npos) return bad("missing '>'");
    std::string_view tag = spec.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    const auto sp = tag.find(' ');
    const std::string_view name = tag.substr(0, sp);
    const std::string_view arg = sp == std::string_view::npos ? std::string_view{} : tag.substr(sp + 1);
    if (name == "b") {
      std::string_view hex = arg;
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      if (hex.size() % 2 != 0) return bad("odd hex length");
      for (std::size_t k = 0; k < hex.size(); k += 2) {
        std::uint8_t v = 0;
        auto [p, ec] = std::from_chars(hex.data() + k, hex.data() + k + 2, v, 16);
        // The end position matters: for "1g" the parser succeeds on the first digit and stops
        // there.
        if (ec != std::errc() || p != hex.data() + k + 2) return bad("not hex");
        out.push_back(v);
      }
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = AwgNumber<std::size_t>(name, arg);
      if (!n || *n > 4096) return bad("bad length");
      const std::size_t at = out.size();
      out.resize(at + *n);
      if (*n > 0) random(MutBytes(out.data() + at, *n));
      if (name == "rc") {
        // Maps the random bytes in place to letters, 27 becoming 'b'; the "rd" branch does the
        // same with digits, 37 becoming '7'.
        for (std::size_t k = at; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>('a' + out[k] % 26);
      } else if (name == "rd") {
        for (std::size_t k = at; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>('0' + out[k] % 10);
      }
    } else if (name == "t") {
      put_be32(static_cast<std::uint32_t>(unix_secs));
    } else if (name == "c") {
      put_be32(counter);
    } else {
      return bad("unknown tag <" + std::string(name) + ">");
    }
    if (out.size() > 65000) return bad("too long");
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> AwgPreamble(const AmneziaConfig& c, const RandomFn& random,
                                                   std::uint32_t counter, std::uint64_t unix_secs) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& spec : c.i) {
    if (spec.empty()) continue;
    // A template that fails or yields nothing is left out without an error. The templates of one
    // call share the same counter and time.
    if (auto p = AwgTagPacket(spec, random, counter, unix_secs); p && !p->empty()) out.push_back(std::move(*p));
  }
  for (int k = 0; k < c.jc; ++k) {
    std::uint32_t x = 0;
    random(MutBytes(reinterpret_cast<std::uint8_t*>(&x), 4));
    // The +1 makes both limits reachable: 40 to 70 gives 31 lengths, and x = 100 picks 40 + 7 =
    // 47. The test below keeps a reversed pair from causing a zero or negative modulus and falls
    // back to jmin.
    const int span = c.jmax - c.jmin + 1;
    const std::size_t n = static_cast<std::size_t>(c.jmin + (span > 0 ? int(x % unsigned(span)) : 0));
    std::vector<std::uint8_t> junk(n);
    if (n > 0) random(junk);
    out.push_back(std::move(junk));
  }
  return out;
}

}  // namespace zentra::transport::wireguard
