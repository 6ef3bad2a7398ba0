/*
 * Turns a domain into the lower-case ASCII form used for comparison. NormalizeDomain lowers the
 * whole name first, returns at once if it is ASCII, and otherwise passes each non-ASCII label to
 * PunycodeEncode. Lowering must come first, because upper and lower case letters have different
 * code points and would encode differently. Failures are not reported to the caller: the label is
 * kept as it stands.
 */
#include "rules/common/idna.h"
#include "common/strings/strings.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <unicase.h>
#include <unistr.h>

namespace zentra::rules::common {

std::string ToLowerUnicode(std::string_view s) {
  std::size_t len = 0;
  auto* in = reinterpret_cast<const std::uint8_t*>(s.data());
  // u8_check returns null for valid text. It covers the whole string, so one bad byte in a name
  // limits all its labels to ASCII lowering.
  if (u8_check(in, s.size()) == nullptr) {
    if (std::uint8_t* out = u8_tolower(in, s.size(), nullptr, nullptr, nullptr, &len)) {
      std::string r(reinterpret_cast<const char*>(out), len);
      // Given no buffer, u8_tolower allocates the result with malloc, so it is copied and released
      // with free.
      std::free(out);
      return r;
    }
  }
  return zentra::common::strings::Lower(s);
}

namespace {

// RFC 3492 parameters.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;

char EncodeDigit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Sets the bias for the next delta from the size of this one, so that similar deltas take few
// digits. The first delta is damped harder: 745 becomes 745 / 700 = 1, and the bias is then 36 * 1
// / 39 = 0.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t numPoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::optional<std::string> PunycodeEncode(std::string_view label) {
  auto* in = reinterpret_cast<const std::uint8_t*>(label.data());
  if (u8_check(in, label.size()) != nullptr) return std::nullopt;
  std::vector<std::uint32_t> cps;
  for (const std::uint8_t* p = in; p < in + label.size();) {
    ucs4_t uc;
    int n = u8_mbtouc(&uc, p, in + label.size() - p);
    if (n <= 0) return std::nullopt;
    cps.push_back(uc);
    p += n;
  }

  std::string out;
  for (auto c : cps)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';

  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const std::uint32_t total = static_cast<std::uint32_t>(cps.size());
  while (handled < total) {
    std::uint32_t m = UINT32_MAX;
    for (auto c : cps)
      if (c >= n && c < m) m = c;
    // The product is taken in 64 bits and compared with the room left in delta, so the addition
    // below cannot wrap.
    if (static_cast<std::uint64_t>(m - n) * (handled + 1) > UINT32_MAX - delta) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (auto c : cps) {
      // Characters below n are already placed; passing one moves the insertion point by a
      // position. A delta that wraps to 0 is an overflow.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        // For "bücher", delta is (252 - 128) * 6 = 744, plus 1 for passing "b". With bias 72, 745
        // gives digits 10, 21 and 0, which are "kva", hence "bcher-kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          out += EncodeDigit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += EncodeDigit(q);
        bias = Adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::string NormalizeDomain(std::string_view domain) {
  std::string lower = ToLowerUnicode(domain);
  if (IsASCII(lower)) return lower;
  std::string out;
  std::string_view rest = lower;
  for (bool first = true;; first = false) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // Dots are written between labels, so empty labels survive and "a..b" comes back unchanged.
    if (!first) out += '.';
    if (IsASCII(label)) {
      out += label;
    } else if (auto enc = PunycodeEncode(label)) {
      out += "xn--";
      out += *enc;
    } else {
      out += label;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace zentra::rules::common
