#pragma once

// What every fallible operation of the app gives back: its data on success,
// its message on error. The text form is the record's own
// ("Result<bool>(data: true, type: ResultType.success, message: )"); the
// accessors let a caller test and unwrap it like any optional result.

#include <concepts>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>

#include "app/common/base/json_value.h"
#include "app/enum/enum.h"

namespace app::common {

/// The reason of a failed result, as `std::unexpected` is for `std::expected`.
struct Failure {
  std::string message;
};
inline Failure fail(std::string message) { return {std::move(message)}; }

/// Name of a data type in the text form of `Result`.
template <class T>
struct ResultDataName;
template <>
struct ResultDataName<bool> {
  static constexpr const char* kName = "bool";
};
template <>
struct ResultDataName<JsonValue> {
  static constexpr const char* kName = "Map";
};

namespace detail {
std::string resultText(std::string_view dataName, const std::optional<std::string>& data, enums::ResultType type,
                       const std::string& message);
std::string dataText(bool v);
std::string dataText(const JsonValue& v);
template <class T>
  requires requires(const T& t) { t.toString(); }
std::string dataText(const T& v) {
  return v.toString();
}
std::size_t dataHash(bool v);
std::size_t dataHash(const JsonValue& v);
template <class T>
  requires requires(const T& t) { t.hash(); }
std::size_t dataHash(const T& v) {
  return v.hash();
}
std::size_t resultHash(std::optional<std::size_t> data, enums::ResultType type, const std::string& message);
}  // namespace detail

template <class T>
struct Result {
  std::optional<T> data;
  enums::ResultType type = enums::ResultType::success;
  std::string message;

  /// A success without data.
  Result() = default;
  /// A success carrying `value`.
  Result(T value) : data(std::move(value)) {}
  /// An error with the failure's message.
  Result(Failure f) : type(enums::ResultType::error), message(std::move(f.message)) {}

  static Result success(std::optional<T> data = std::nullopt) {
    Result r;
    r.data = std::move(data);
    return r;
  }
  static Result error(std::string message) { return Failure{std::move(message)}; }

  bool isSuccess() const { return type == enums::ResultType::success; }
  explicit operator bool() const { return isSuccess(); }
  bool has_value() const { return isSuccess(); }
  /// The data of a success (which the caller knows to carry data).
  const T& operator*() const& { return *data; }
  T& operator*() & { return *data; }
  T&& operator*() && { return std::move(*data); }
  const T* operator->() const { return &*data; }
  T* operator->() { return &*data; }
  const T& value() const { return data.value(); }
  /// The message of an error.
  const std::string& error() const { return message; }

  bool operator==(const Result&) const = default;
  /// A success whose data equals `v`.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> &&
             requires(const T& t, const U& u) { { t == u } -> std::convertible_to<bool>; })
  bool operator==(const U& v) const {
    return isSuccess() && data && *data == v;
  }
  /// Over data, type and message, as equality.
  std::size_t hash() const {
    std::optional<std::size_t> h;
    if (data) h = detail::dataHash(*data);
    return detail::resultHash(h, type, message);
  }
  /// "Result<T>(data: ..., type: ResultType.success, message: )".
  std::string toString() const {
    std::optional<std::string> text;
    if (data) text = detail::dataText(*data);
    return detail::resultText(ResultDataName<T>::kName, text, type, message);
  }
};

/// The result of an operation that gives no data.
template <>
struct Result<void> {
  enums::ResultType type = enums::ResultType::success;
  std::string message;

  Result() = default;
  Result(Failure f) : type(enums::ResultType::error), message(std::move(f.message)) {}
  static Result success() { return {}; }
  static Result error(std::string message) { return Failure{std::move(message)}; }

  bool isSuccess() const { return type == enums::ResultType::success; }
  explicit operator bool() const { return isSuccess(); }
  bool has_value() const { return isSuccess(); }
  const std::string& error() const { return message; }
  bool operator==(const Result&) const = default;
};

}  // namespace app::common
