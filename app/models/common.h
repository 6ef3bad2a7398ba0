#pragma once

// Small records shared across the app: the success-or-error wrapper, public
// address information, on-screen messages, file and traffic display records,
// and one input of an add-or-edit dialog.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/base/datetime.h"
#include "app/common/base/json_value.h"
#include "app/common/base/result.h"
#include "app/enum/enum.h"
#include "app/models/json_error.h"

namespace app::models {

/// The app's result record; it lives with the value helpers so that every
/// package can return it.
using common::Result;

/// The public address of the machine and its country, as an IP-information service reports it.
struct IpInfo {
  std::string ip;
  std::string countryCode;

  /// Readers of the four reply layouts; each fails with "invalid json" unless both keys hold texts.
  static JsonResult<IpInfo> fromIpCountryJson(const nlohmann::ordered_json& json);
  static JsonResult<IpInfo> fromIpCountryCodeJson(const nlohmann::ordered_json& json);
  static JsonResult<IpInfo> fromQueryCountryCodeJson(const nlohmann::ordered_json& json);
  static JsonResult<IpInfo> fromIpCcJson(const nlohmann::ordered_json& json);

  bool operator==(const IpInfo&) const = default;
  std::size_t hash() const;
  std::string toString() const;
};

/// One entry of the queue of short on-screen messages.
struct CommonMessage {
  std::string id;  // a version-4 UUID
  std::string text;
  std::chrono::milliseconds duration{3000};

  /// Equal when `id` and `text` are.
  bool operator==(const CommonMessage& o) const { return id == o.id && text == o.text; }
  /// Over `id` and `text`, as equality.
  std::size_t hash() const;
  std::string toString() const;
};

/// A byte count ready for display: "1.5" and "KB".
struct TrafficShow {
  std::string value;
  std::string unit;

  /// The value followed directly by the unit: "1.5KB".
  std::string show() const { return value + unit; }
  bool operator==(const TrafficShow&) const = default;
  std::size_t hash() const;
  std::string toString() const;
};

/// `bytes` in the largest unit up to TB that keeps the number at least 1: 1536 gives 1.5 KB.
TrafficShow traffic(double bytes);

/// The size and age of a local data file.
struct FileInfo {
  std::int64_t size = 0;
  common::DateTime lastModified;

  /// "1.5KB  ·  2 Days Ago" at `now`.
  std::string desc(const common::DateTime& now = common::DateTime::now()) const;
  bool operator==(const FileInfo&) const = default;
  std::size_t hash() const;
  std::string toString() const;
};

/// One input of a generic add-or-edit dialog.
struct Field {
  using Validator = std::function<std::optional<std::string>(const std::string&)>;

  std::string label;
  std::string value;
  /// None means no check; compared by identity.
  std::shared_ptr<const Validator> validator{};

  bool operator==(const Field&) const = default;
  /// The validator counts by identity, as in equality.
  std::size_t hash() const;
  std::string toString() const;
};

}  // namespace app::models

namespace app::common {
template <>
struct ResultDataName<std::optional<models::IpInfo>> {
  static constexpr const char* kName = "IpInfo?";
};
template <>
struct ResultDataName<models::IpInfo> {
  static constexpr const char* kName = "IpInfo";
};
}  // namespace app::common
