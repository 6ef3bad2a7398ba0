/*
 * Turns address text into bytes and back, and answers questions about those bytes: range, order,
 * containment. A set address fills 16 bytes, IPv4 behind the mapped prefix, and a separate kind
 * tells the families apart, so most questions unmap or check the kind before reading bytes.
 * Address text goes to a quick dotted-quad reader first, then to slower parsers that can name a
 * fault. The port and prefix parsers cut at the last separator and hand the front to the address
 * parser. Operations that alter an address or prefix return a changed copy.
 */
#include "common/netip/addr.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zentra::common::netip {

namespace {

// From4 writes these bytes and Is4In6 compares against them. An IPv4 address and its mapped IPv6
// form therefore hold equal bytes and differ only in `kind_`.
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// `at` is the unread rest of the input. When it is empty, as for a fault found at the end of the
// text, the message carries no position.
Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error(std::move(text));
}

// Parses the dotted quad in[off, end) into four bytes; errors name all of in.
std::optional<Error> ParseIPv4Fields(std::string_view in, std::size_t off, std::size_t end,
                                     std::uint8_t* fields) {
  std::string_view s = in.substr(off, end - off);
  // `val` and `digits` describe the field being read, `pos` counts the fields stored. A dot stores
  // a field; the last one is stored after the loop.
  int val = 0, pos = 0, digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Tested after each digit, so `val` never passes 2559 and a long run of digits cannot
      // overflow it.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A dot at the start, at the end or after another dot would close an empty field. `i == 0`
      // must be tested before `s[i - 1]` is read.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      // Must come before the store: a fourth dot would announce a fifth field, and the last slot
      // belongs to the field after the loop.
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  fields[3] = static_cast<std::uint8_t>(val);
  return std::nullopt;
}

}  // namespace

// Fields are written as they are read, so after false `b` may hold the first few; use it only
// after true.
bool ReadPlainIPv4(std::string_view in, std::array<std::uint8_t, 4>& b) {
  if (in.size() < 7 || in.size() > 15) return false;
  const char* p = in.data();
  const char* const end = p + in.size();
  // The subtraction is unsigned: a character below '0' wraps to a huge value, so one comparison
  // rejects both sides. `p` stays put; the caller advances it.
  auto digit = [&](unsigned& d) { return p < end && (d = static_cast<unsigned>(*p) - '0') <= 9; };
  for (std::size_t field = 0;; ++field) {
    unsigned v, d;
    if (!digit(v)) return false;
    ++p;
    if (digit(d)) {
      if (v == 0) return false;  // a leading zero
      v = v * 10 + d;
      ++p;
      if (digit(d)) {
        v = v * 10 + d;
        ++p;
        // Two digits reach 99 at most, so only a third can pass 255. A fourth digit fails the dot
        // or end test below.
        if (v > 255) return false;
      }
    }
    b[field] = static_cast<std::uint8_t>(v);
    if (field == 3) return p == end;
    if (p == end || *p != '.') return false;
    ++p;
  }
}

namespace {

Result<Addr> ParseIPv4(std::string_view in) {
  std::array<std::uint8_t, 4> b{};
  if (ReadPlainIPv4(in, b)) return Addr::From4(b);
  // On success this has written all four bytes, replacing whatever the quick reader left in `b`.
  if (auto err = ParseIPv4Fields(in, 0, in.size(), b.data())) return Fail(*err);
  return Addr::From4(b);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes each field's two bytes at `i`, left to right. `ellipsis` remembers the byte where "::"
// stood, or -1; the gap is opened after the loop, once the number of missing bytes is known.
Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (auto z = s.find('%'); z != std::string_view::npos) {
    zone = std::string(s.substr(z + 1));
    s = s.substr(0, z);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
  }
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  // A leading "::" is taken here because the loop expects a digit at the start of each field.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int v = HexVal(s[off]);
      if (v < 0) break;
      acc = (acc << 4) + static_cast<std::uint32_t>(v);
      // `off` counts the digits before this one, so the fifth digit is refused.
      if (off > 3) return Fail(AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
      if (acc > 0xffff) return Fail(AddrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) return Fail(AddrError(in, "each colon-separated field must have at least one digit", s));
    // The digits just read were the first field of an IPv4 tail. `acc`, read as hex, is dropped,
    // and `s` still starts at that field, so it is read again as decimal.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the tail must fill bytes 12 to 15, after six fields. With "::" it may come
      // earlier, since opening the gap moves it to the end.
      if (ellipsis < 0 && i != 12)
        return Fail(AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      if (i + 4 > 16)
        return Fail(AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      std::size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return Fail(*err);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s));
    // Refuses "1:", and also makes sure `s[0]` exists after the colon is removed.
    if (s.size() == 1) return Fail(AddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when all 16 bytes were filled first, as by a ninth field.
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    // For "1::2:3", `i` is 6 and `ellipsis` 2, so `n` is 10: bytes 2 to 5 move to 12 to 15, and 2
    // to 11 become zero. Copying runs from the top because the two ranges can overlap.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros", s));
  }
  return Addr::From16(ip).WithZone(zone);
}

std::uint16_t Group(const std::array<std::uint8_t, 16>& b, int i) {
  return static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
}

// Written by hand: addresses are printed several times per connection.
// Each byte's decimal digits, padded to four, with their count last.
struct ByteDigits {
  char d[4];
};
constexpr std::array<ByteDigits, 256> MakeByteDigits() {
  std::array<ByteDigits, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    char* w = t[v].d;
    if (v >= 100) *w++ = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the digit, so 105 keeps its middle zero.
    if (v >= 10) *w++ = static_cast<char>('0' + v / 10 % 10);
    *w++ = static_cast<char>('0' + v % 10);
    // The count is a number, not a character: 7 is stored as '7', 0, 0, 1.
    t[v].d[3] = static_cast<char>(w - t[v].d);
  }
  return t;
}
constexpr auto kByteDigits = MakeByteDigits();

std::string String4(const std::uint8_t* b) {
  // An address is written for every connection's record and log line: the
  // digits come from a table, each byte's in one copy.
  char text[16];
  char* w = text;
  for (int i = 0; i < 4; ++i) {
    const ByteDigits& d = kByteDigits[b[i]];
    // Three bytes are copied whatever the count, and the spare ones are overwritten by what
    // follows. Four three-digit fields with a dot each fill `text` exactly; the closing dot is
    // left out of the result.
    std::memcpy(w, d.d, 3);
    w += d.d[3];
    *w++ = '.';
  }
  return std::string(text, static_cast<std::size_t>(w - text - 1));
}

// Writes the low 16 bits without leading zeros: 0x0db8 gives "db8". The last digit is written even
// when zero, so 0 gives "0".
void AppendHex(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    if (d == 0 && !started && shift > 0) continue;
    started = true;
    out += kDigits[d];
  }
}

// The whole text must be digits: a sign, a space or an overflow gives nullopt. Leading zeros pass,
// so ParsePrefix refuses them itself.
std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

Addr Addr::From4(std::array<std::uint8_t, 4> b) {
  Addr a;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.b_.begin());
  std::copy(b.begin(), b.end(), a.b_.begin() + 12);
  a.kind_ = 4;
  return a;
}

Addr Addr::From16(std::array<std::uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.kind_ = 6;
  return a;
}

// `data` is read only for the two accepted lengths.
Addr Addr::FromSlice(const std::uint8_t* data, std::size_t len) {
  if (len == 4) return From4({data[0], data[1], data[2], data[3]});
  if (len == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return From16(b);
  }
  return {};
}

Addr Addr::IPv6Loopback() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

// The kind must be tested too, since a plain IPv4 address starts with the same bytes.
bool Addr::Is4In6() const {
  return kind_ == 6 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b_.begin());
}

// A mapped address loses its zone here, because From4 starts from a fresh value.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

std::array<std::uint8_t, 4> Addr::As4() const {
  if (kind_ == 4 || Is4In6()) return {b_[12], b_[13], b_[14], b_[15]};
  return {};
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  // Compares bytes only, so ::1 with a zone is loopback too.
  return a.Is6() && a.b_ == IPv6Loopback().b_;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    auto v = a.As4();
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match and 172.32
    // does not.
    return v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168);
  }
  return a.Is6() && (a.b_[0] & 0xfe) == 0xfc;
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.b_[12] & 0xf0) == 0xe0;
  return a.Is6() && a.b_[0] == 0xff;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 169 && a.b_[13] == 254;
  // The top ten bits decide: fe80 to febf match.
  return a.Is6() && (Group(a.b_, 0) & 0xffc0) == 0xfe80;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 224 && a.b_[13] == 0 && a.b_[14] == 0;
  // The mask skips the four flag bits and keeps the scope, so ff02 and ff12 both match.
  return a.Is6() && (Group(a.b_, 0) & 0xff0f) == 0xff02;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && (Group(b_, 0) & 0xff0f) == 0xff01;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  Addr a = Unmap();
  if (a.Is4() && (a == IPv4Unspecified() || a.As4() == std::array<std::uint8_t, 4>{255, 255, 255, 255}))
    return false;
  return a != IPv6Unspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

// The one place that sets `zone_`, so IPv4 and unset addresses never carry a zone.
Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

Result<Prefix> Addr::ToPrefix(int bits) const {
  // Tested before validity, so a negative length fails even for an unset address.
  if (bits < 0) return Fail(Error("negative Prefix bits"));
  if (!IsValid()) return Prefix();
  if (bits > BitLen())
    return Fail(Errorf("prefix length {} too large for IPv{}", bits, Is4() ? 4 : 6));
  return Prefix(*this, bits).Masked();
}

std::string Addr::String() const {
  if (kind_ == 0) return "invalid IP";
  if (kind_ == 4) return String4(b_.data() + 12);
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + String4(b_.data() + 12);
  } else {
    int zero_start = 255, zero_end = 255;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && Group(b_, j) == 0) ++j;
      // A single zero group stays "0", and the strict comparison keeps the first of equal runs:
      // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
      if (int l = j - i; l >= 2 && l > zero_end - zero_start) {
        zero_start = i;
        zero_end = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zero_start) {
        out += "::";
        // Jumps to the first group after the run, which this same pass prints without another
        // colon.
        i = zero_end;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      AppendHex(out, Group(b_, i));
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  // BitLen ranks the kinds 0, 32, 128. Without this step an IPv4 address and its mapped form would
  // compare as equal here, though == tells them apart.
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = a.b_ <=> b.b_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<Addr> ParseAddr(std::string_view s) {
  // A socket's own text, nearly always: no look for the kind first.
  if (std::array<std::uint8_t, 4> b; ReadPlainIPv4(s, b)) return Addr::From4(b);
  for (char c : s) {
    if (c == '.') return ParseIPv4(s);
    if (c == ':') return ParseIPv6(s);
    if (c == '%') return Fail(AddrError(s, "missing IPv6 address"));
  }
  return Fail(AddrError(s, "unable to parse IP"));
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return fmt::format("{}:{}", addr_.String(), port_);
  return fmt::format("[{}]:{}", addr_.String(), port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon, so the colons of an IPv6 address stay in `ip`.
  auto i = s.rfind(':');
  if (i == std::string_view::npos) return Fail(Error("not an ip:port"));
  std::string_view ip = s.substr(0, i), port = s.substr(i + 1);
  if (ip.empty()) return Fail(Error("no IP"));
  if (port.empty()) return Fail(Error("no port"));
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail(Error("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  // The limit makes the cast to 16 bits below lossless. The port is read before the address, so
  // its fault is reported first.
  auto p = ParseDecimal(port, 0xffff);
  if (!p) return Fail(Error("invalid port " + Quote(port) + " parsing " + Quote(s)));
  auto addr = ParseAddr(ip);
  if (!addr) return Fail(addr.error());
  if (v6 && addr->Is4())
    return Fail(Error("invalid ip:port " + Quote(s) + ", square brackets can only be used with IPv6 addresses"));
  if (!v6 && addr->Is6())
    return Fail(Error("invalid ip:port " + Quote(s) + ", IPv6 addresses must be surrounded by square brackets"));
  return AddrPort(*addr, static_cast<std::uint16_t>(*p));
}

Prefix::Prefix(class Addr addr, int bits) : addr_(addr.WithZone("")), bits_(bits) {
  // A bad length becomes -1, which IsValid refuses; the address is kept.
  if (bits < 0 || bits > addr_.BitLen()) bits_ = -1;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto b = addr_.As16();
  int first = addr_.Is4() ? 96 : 0;
  // Bits count from the top of the 16-byte form, where IPv4 starts at 96: a /24 clears bits 120 to
  // 127, the last byte.
  for (int bit = first + bits_; bit < 128; ++bit) b[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  // IPv4 is rebuilt with From4, since From16 would make it IPv6.
  class Addr a = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(a, bits_);
}

bool Prefix::Contains(const class Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty() || ip.BitLen() != addr_.BitLen()) return false;
  // The first `bits_` bits agree: whole bytes, then the rest of a byte. An
  // IPv4 address's bits start after the 12 bytes of its IPv6 form.
  const auto a = addr_.As16(), b = ip.As16();
  const std::size_t from = addr_.Is4() ? 12 : 0, whole = static_cast<std::size_t>(bits_) / 8;
  if (std::memcmp(a.data() + from, b.data() + from, whole) != 0) return false;
  const int rest = bits_ % 8;
  // Needed before the read below: for a full-length prefix `from + whole` is 16, past the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return ((a[from + whole] ^ b[from + whole]) & mask) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  int bits = std::min(bits_, o.bits_);
  return Prefix(addr_, bits).Masked() == Prefix(o.addr_, bits).Masked();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Fail(Error("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg)));
  };
  auto i = s.rfind('/');
  if (i == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, i));
  if (!ip) return fail(ip.error().Text());
  // Tested here because the Prefix constructor would drop the zone silently.
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = s.substr(i + 1);
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9'))
    return fail("bad bits after slash: " + Quote(bits_text));
  // The wide limit lets a large number such as 999 reach the range check and get its message
  // instead of this one.
  auto bits = ParseDecimal(bits_text, INT64_MAX);
  if (!bits) return fail("bad bits after slash: " + Quote(bits_text));
  if (*bits > static_cast<std::uint64_t>(ip->BitLen())) return fail("prefix length out of range");
  return Prefix(*ip, static_cast<int>(*bits));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(Error("address " + std::string(hostport) + ": " + std::string(why)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // Where the searches for a stray '[' and ']' start; a bracketed host moves them past its own
  // brackets.
  std::size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The ']' must stand right before the last colon. "[::1]80:1" is missing a port, "[::1]:80:1"
    // has too many colons.
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  // Either part may be empty, and the port is not checked to be a number.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

// Expects a bare host, as SplitHostPort returns it; "[::1]" would be bracketed a second time.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  // By hand: a connection's addresses are joined several times on its way.
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // The exact size: an IPv4 address with its port ("127.0.0.1:34567") fits
  // the string's own room, where two more bytes asked for took an allocation.
  out.reserve(host.size() + port.size() + 1 + (bracket ? 2 : 0));
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are not negative, which would send them to the \x
  // branch; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace zentra::common::netip
