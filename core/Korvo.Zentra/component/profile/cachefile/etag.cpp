/*
 * Turns an entity-tag record into a MessagePack map with the keys Hash, ETag and Time, and back.
 * Encoding builds the map as JSON and packs it, with the time as a timestamp extension. Decoding
 * streams the bytes through `EtagReader`, which fills the record field by field, so damaged input
 * gives the fields read before the fault and defaults for the rest.
 */
#include "component/profile/cachefile/etag.h"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace zentra::component::profile::cachefile {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
// MessagePack's timestamp extension type (-1), as nlohmann keeps subtypes.
constexpr std::uint64_t kTimestampType = 0xff;

// Writes the low `n` bytes of `v`, highest first: 0x0102 with n = 4 gives 00 00 01 02.
void PutBig(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The caller must have checked that `n` bytes exist from `at` on.
std::uint64_t GetBig(const Bytes& in, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

Bytes EncodeTime(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t nsec = ns % 1'000'000'000;
  // Division rounds toward zero, but the format wants a nonnegative nanosecond part. Half a second
  // before the epoch gives sec 0 and nsec -500,000,000, which becomes sec -1 and nsec 500,000,000.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  Bytes out;
  // Picks the shortest form that fits. 1,700,000,000 s exactly takes 4 bytes; with 123,456,789 ns
  // added it takes 8, nanoseconds in the upper 30 bits and seconds in the lower 34. Times before
  // the epoch take 12.
  if (sec >= 0 && (static_cast<std::uint64_t>(sec) >> 34) == 0) {
    if (nsec == 0 && sec <= 0xffffffffLL) {
      PutBig(out, static_cast<std::uint64_t>(sec), 4);
    } else {
      PutBig(out, (static_cast<std::uint64_t>(nsec) << 34) | static_cast<std::uint64_t>(sec), 8);
    }
  } else {
    PutBig(out, static_cast<std::uint64_t>(nsec), 4);
    PutBig(out, static_cast<std::uint64_t>(sec), 8);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> DecodeTime(const Bytes& b) {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  // The length alone tells the three forms apart.
  if (b.size() == 4) {
    sec = static_cast<std::int64_t>(GetBig(b, 0, 4));
  } else if (b.size() == 8) {
    const std::uint64_t v = GetBig(b, 0, 8);
    nsec = static_cast<std::int64_t>(v >> 34);
    sec = static_cast<std::int64_t>(v & ((std::uint64_t{1} << 34) - 1));
  } else if (b.size() == 12) {
    nsec = static_cast<std::int64_t>(GetBig(b, 0, 4));
    sec = static_cast<std::int64_t>(GetBig(b, 4, 8));
  } else {
    return std::nullopt;
  }
  // Beyond what a nanosecond clock holds (about ±292 years) reads as absent.
  constexpr std::int64_t kMaxSec = INT64_MAX / 1'000'000'000 - 1;
  // The 30-bit field can hold up to 1,073,741,823, so the nanoseconds need their own check. The
  // one second taken off `kMaxSec` leaves room to add them below without overflow.
  if (nsec >= 1'000'000'000 || sec > kMaxSec || sec < -kMaxSec) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(sec * 1'000'000'000 + nsec)));
}

// Reads the top-level map's entries as they stream past, so that what came
// before a fault is kept.
struct EtagReader : nlohmann::json_sax<Json> {
  EtagWithHash record;
  // Counts the open maps and arrays: 1 means directly inside the top-level map, the only level
  // whose values are used.
  int depth = 0;
  std::string key_;

  bool AtField() const { return depth == 1; }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& s) override {
    if (AtField() && key_ == "ETag") record.ETag = s;
    return true;
  }
  // Hash must be plain binary and Time must carry the timestamp type; a value of another kind is
  // passed over and the field keeps its default.
  bool binary(binary_t& b) override {
    if (!AtField()) return true;
    if (key_ == "Hash" && !b.has_subtype()) {
      (void)record.Hash.UnmarshalBinary(b);
    } else if (key_ == "Time" && b.has_subtype() && b.subtype() == kTimestampType) {
      if (auto t = DecodeTime(b)) record.Time = *t;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested maps are ignored, so an inner "ETag" cannot pass for the record's own.
    if (depth == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    // A top-level value that is not a map holds no record.
    if (depth == 0) return false;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  // Stops the parse without throwing; what `record` holds by then remains.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string EncodeEtag(const EtagWithHash& record) {
  const auto hash = record.Hash.Bytes();
  Json j = Json::object();
  j["Hash"] = Json::binary(Bytes(hash.begin(), hash.end()));
  j["ETag"] = record.ETag;
  j["Time"] = Json::binary(EncodeTime(record.Time), kTimestampType);
  const Bytes packed = Json::to_msgpack(j);
  return std::string(packed.begin(), packed.end());
}

EtagWithHash DecodeEtag(std::string_view bytes) {
  EtagReader reader;
  // The result is ignored on purpose: truncated or empty input still yields a record, in the worst
  // case the zero one.
  Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::msgpack);
  // A member is not moved implicitly on return, hence the explicit move.
  return std::move(reader.record);
}

}  // namespace zentra::component::profile::cachefile
