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
#include "app/enum/enum.h"
#include "app/models/json_error.h"

namespace app::models {

/// Name of a data type in the text form of `Result`.
template <class T>
struct ResultDataName;
template <>
struct ResultDataName<bool> {
  static constexpr const char* kName = "bool";
};
template <>
struct ResultDataName<common::JsonValue> {
  static constexpr const char* kName = "Map";
};

/// What an app operation gives back: its data on success, its message on error.
template <class T>
struct Result {
  std::optional<T> data;
  enums::ResultType type = enums::ResultType::success;
  std::string message;

  static Result success(std::optional<T> data = std::nullopt) { return {std::move(data), enums::ResultType::success, ""}; }
  static Result error(std::string message) { return {std::nullopt, enums::ResultType::error, std::move(message)}; }
  bool isSuccess() const { return type == enums::ResultType::success; }

  bool operator==(const Result&) const = default;
  /// "Result<T>(data: ..., type: ResultType.success, message: )".
  std::string toString() const;
};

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
  std::string toString() const;
};

/// A byte count ready for display: "1.5" and "KB".
struct TrafficShow {
  std::string value;
  std::string unit;

  /// The value followed directly by the unit: "1.5KB".
  std::string show() const { return value + unit; }
  bool operator==(const TrafficShow&) const = default;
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
  std::string toString() const;
};

/// One input of a generic add-or-edit dialog.
struct Field {
  using Validator = std::function<std::optional<std::string>(const std::string&)>;

  std::string label;
  std::string value;
  /// None means no check; compared by identity.
  std::shared_ptr<const Validator> validator;

  bool operator==(const Field&) const = default;
  std::string toString() const;
};

namespace detail {
std::string resultText(std::string_view dataName, const std::optional<std::string>& data, enums::ResultType type,
                       const std::string& message);
std::string dataText(bool v);
std::string dataText(const common::JsonValue& v);
template <class T>
  requires requires(const T& t) { t.toString(); }
std::string dataText(const T& v) {
  return v.toString();
}
}  // namespace detail

template <class T>
std::string Result<T>::toString() const {
  std::optional<std::string> text;
  if (data) text = detail::dataText(*data);
  return detail::resultText(ResultDataName<T>::kName, text, type, message);
}

template <>
struct ResultDataName<std::optional<IpInfo>> {
  static constexpr const char* kName = "IpInfo?";
};
template <>
struct ResultDataName<IpInfo> {
  static constexpr const char* kName = "IpInfo";
};

}  // namespace app::models
