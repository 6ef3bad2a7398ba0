/*
 * Reads address records from JSON replies and gives the small shared records their hashes, texts
 * and display forms. The four address readers go through one helper and differ only in the key
 * names they pass. Each hash follows its record's equality, including what that equality ignores
 * or compares by identity. The description of a file builds on `traffic`, which picks the unit for
 * a byte count.
 */
#include "app/models/common.h"

#include <fmt/format.h>

#include "app/common/base/num.h"
#include "app/common/base/time_ago.h"
#include "app/models/json_codec.h"

namespace app::models {
namespace {

// A reply that is no object, lacks a key or holds a non-string under one gives the same error, so
// callers can't tell these cases apart. Empty strings are accepted.
JsonResult<IpInfo> readIpInfo(const nlohmann::ordered_json& json, const char* ipKey, const char* codeKey) {
  if (json.is_object()) {
    auto ip = json.find(ipKey);
    auto code = json.find(codeKey);
    // The `end()` tests must stay ahead of the type tests, since an end iterator can't be
    // dereferenced.
    if (ip != json.end() && ip->is_string() && code != json.end() && code->is_string()) {
      return IpInfo{ip->get<std::string>(), code->get<std::string>()};
    }
  }
  return std::unexpected(JsonError{"", "invalid json"});
}

}  // namespace

JsonResult<IpInfo> IpInfo::fromIpCountryJson(const nlohmann::ordered_json& j) { return readIpInfo(j, "ip", "country"); }
JsonResult<IpInfo> IpInfo::fromIpCountryCodeJson(const nlohmann::ordered_json& j) {
  return readIpInfo(j, "ip", "country_code");
}
JsonResult<IpInfo> IpInfo::fromQueryCountryCodeJson(const nlohmann::ordered_json& j) {
  return readIpInfo(j, "query", "countryCode");
}
JsonResult<IpInfo> IpInfo::fromIpCcJson(const nlohmann::ordered_json& j) { return readIpInfo(j, "ip", "cc"); }

std::size_t IpInfo::hash() const {
  return codec::combine(std::hash<std::string>{}(ip), std::hash<std::string>{}(countryCode));
}
std::string IpInfo::toString() const { return fmt::format("IpInfo(ip: {}, countryCode: {})", ip, countryCode); }

// `duration` stays out because equality ignores it; including it would give equal messages
// different hashes.
std::size_t CommonMessage::hash() const {
  return codec::combine(std::hash<std::string>{}(id), std::hash<std::string>{}(text));
}
std::size_t TrafficShow::hash() const {
  return codec::combine(std::hash<std::string>{}(value), std::hash<std::string>{}(unit));
}
std::size_t FileInfo::hash() const {
  return codec::combine(std::hash<std::int64_t>{}(size), codec::Codec<common::DateTime>::hash(lastModified));
}
std::size_t Field::hash() const {
  // Functions held in `std::function` can't be compared, so the pointer stands for the validator:
  // two fields with separate but identical validators are unequal.
  return codec::combine(codec::combine(std::hash<std::string>{}(label), std::hash<std::string>{}(value)),
                        std::hash<const void*>{}(validator.get()));
}

std::string CommonMessage::toString() const {
  // The duration is passed on in microseconds: the default 3000 ms becomes 3000000.
  return fmt::format("CommonMessage(id: {}, text: {}, duration: {})", id, text,
                     codec::durationText(std::chrono::duration_cast<std::chrono::microseconds>(duration)));
}

std::string TrafficShow::toString() const { return fmt::format("TrafficShow(value: {}, unit: {})", value, unit); }

TrafficShow traffic(double bytes) {
  std::size_t unit = 0;
  // 1536 is divided once, giving 1.5 and unit 1; exactly 1024 becomes 1 of that unit. The limit of
  // 4 keeps the index on the last unit, so 1024 TB stays 1024 TB. Negative numbers and NaN never
  // enter the loop and keep unit 0.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  // The cast relies on the values of `TrafficUnit` running from 0 to 4 in rising size. The unit is
  // settled before the number is formatted, so 1048575 bytes stays in KB.
  return {common::fixed(bytes), std::string(enums::memberName(static_cast<enums::TrafficUnit>(unit)))};
}

std::string FileInfo::desc(const common::DateTime& now) const {
  return traffic(static_cast<double>(size)).show() + "  \u00b7  " +
         common::lastUpdateTimeDesc(lastModified, now).toStdString();
}

std::string FileInfo::toString() const {
  return fmt::format("FileInfo(size: {}, lastModified: {})", size, codec::Codec<common::DateTime>::text(lastModified));
}

// A function has no text form, so only the validator's presence is shown.
std::string Field::toString() const {
  return fmt::format("Field(label: {}, value: {}, validator: {})", label, value, validator ? "Closure" : "null");
}

}  // namespace app::models
