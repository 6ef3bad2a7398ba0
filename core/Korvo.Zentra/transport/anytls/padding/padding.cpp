/*
 * Parses padding schemes and draws write sizes from them. PaddingFactory::New turns the text into
 * a key map and a stop value, and GenerateRecordPayloadSizes later looks up one write's key and
 * draws its sizes anew on each call. A parsed factory is not modified afterwards, so sessions can
 * share it through a Slot, and a new scheme replaces the pointer instead of editing the object.
 */
#include "transport/anytls/padding/padding.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/utils/crypto_rand.h"
#include "common/utils/hash.h"

namespace zentra::transport::anytls::padding {
namespace {

// A decimal 64-bit integer with an optional sign; none on anything else or
// on overflow.
std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, so the step below cannot overflow. With v at -922337203685477580,
    // a digit 8 passes and lands exactly on the minimum, while a 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign counts
    // as overflow.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    // An empty input still yields one empty piece, and so do adjacent separators. The pieces are
    // views into the caller's text and must not outlive it.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::uint64_t SecureBelow(std::uint64_t bound) {
  // Rejection sampling keeps the draw uniform.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  // The limit is a multiple of `bound`, so each remainder is equally likely below it. For a bound
  // of 100 the 16 highest 64-bit values are drawn again.
  for (;;) {
    std::uint8_t raw[8];
    (void)common::utils::CryptoRandom(raw);
    std::uint64_t v = 0;
    for (auto b : raw) v = v << 8 | b;
    if (v < limit) return v % bound;
  }
}

}  // namespace

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    // Each entry adds at least "=", so `out` is empty only before the first one. Entries come out
    // in key order, whatever order they were parsed in.
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  for (auto line : SplitAll(text, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return m;
}

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string_view raw) {
  auto f = std::shared_ptr<PaddingFactory>(new PaddingFactory());
  f->raw_ = std::string(raw);
  // The digest covers the text as given, not the parsed map, so reordered lines give another
  // digest for the same entries.
  f->md5_ = common::utils::HashType::Of(raw).String();
  f->scheme_ = StringMapFromBytes(raw);
  if (f->scheme_.empty()) return nullptr;
  auto stop = f->scheme_.find("stop");
  if (stop == f->scheme_.end()) return nullptr;
  auto v = ParseDecimal(stop->second);
  if (!v) return nullptr;
  // Keeps the low 32 bits: -1 becomes 4294967295 and 4294967304 becomes 8.
  f->stop_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v));
  return f;
}

std::vector<std::int64_t> PaddingFactory::GenerateRecordPayloadSizes(std::uint32_t n, const SizeSource* source) const {
  std::vector<std::int64_t> out;
  auto it = scheme_.find(std::to_string(n));
  if (it == scheme_.end()) return out;
  for (auto entry : SplitAll(it->second, ',')) {
    auto bounds = SplitAll(entry, '-');
    if (bounds.size() == 2) {
      auto a = ParseDecimal(bounds[0]), b = ParseDecimal(bounds[1]);
      if (a && b) {
        const std::int64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
        if (lo <= 0) continue;
        // Equal bounds are handled apart because their span would be 0, which the modulo below
        // cannot take.
        if (lo == hi) {
          out.push_back(lo);
        } else {
          const auto span = static_cast<std::uint64_t>(hi - lo);
          // The upper bound is exclusive: "100-400" has a span of 300 and gives 100 to 399. The
          // modulo keeps a custom source in range even if it returns too much.
          const std::uint64_t d = source && *source ? (*source)(span) % span : SecureBelow(span);
          out.push_back(lo + static_cast<std::int64_t>(d));
        }
        continue;
      }
    }
    if (entry == "c") out.push_back(kCheckMark);
  }
  return out;
}

FactoryPtr DefaultFactory() {
  static const FactoryPtr f = PaddingFactory::New(kDefaultScheme);
  return f;
}

bool UpdatePaddingScheme(std::string_view raw, Slot& slot) {
  auto f = PaddingFactory::New(raw);
  if (!f) return false;
  slot.Store(std::move(f));
  return true;
}

std::uint16_t PreambleFillerLength(const PaddingFactory& f, const SizeSource* source) {
  auto sizes = f.GenerateRecordPayloadSizes(0, source);
  // The front is the first entry that survived parsing, so "0-10,30-30" gives 30, while a leading
  // check mark gives 0.
  if (sizes.empty() || sizes.front() <= 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(sizes.front(), 65535));
}

}  // namespace zentra::transport::anytls::padding
