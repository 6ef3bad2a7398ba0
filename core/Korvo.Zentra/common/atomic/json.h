/*
 * Defines the JSON readers that atomic.h only declares, plus the to_json overloads that let a
 * holder sit directly inside a JSON value. Code that calls these readers must include this header.
 * Each reader parses and checks first and calls Store last, so a failure keeps the old value.
 */
#pragma once
// The JSON side of the atomic holders: their JSON readers and the JSON
// library's conversions.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/atomic/atomic.h"
#include "common/errors/unmarshal.h"

namespace zentra::common::atomic {

namespace detail {
template <class T>
Result<T> DecodeJson(std::string_view text) {
  // With exceptions off, bad syntax gives a discarded value; get can still throw on a type
  // mismatch, hence the catch below.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(Error("invalid JSON"));
  try {
    return j.template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}
}  // namespace detail

inline Result<void> Bool::UnmarshalJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // A discarded parse result is not a boolean either, so this one check covers malformed text too.
  if (!j.is_boolean()) return Fail(UnmarshalValueError(text, "bool"));
  Store(j.get<bool>());
  return {};
}

inline Result<void> Int64::UnmarshalJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // A number written with a fraction, such as 1.5, parses as floating point and is refused rather
  // than truncated.
  if (!j.is_number_integer()) return Fail(UnmarshalValueError(text, "int64"));
  Store(j.get<std::int64_t>());
  return {};
}

template <class T>
std::string TypedValue<T>::MarshalJSON() const {
  return nlohmann::json(Load()).dump();
}

template <class T>
Result<void> TypedValue<T>::UnmarshalJSON(std::string_view text) {
  auto v = detail::DecodeJson<T>(text);
  if (!v) return Fail(v.error());
  Store(std::move(*v));
  return {};
}

inline void to_json(nlohmann::json& j, const Bool& v) { j = v.Load(); }
inline void to_json(nlohmann::json& j, const Int64& v) { j = v.Load(); }
template <class T>
void to_json(nlohmann::json& j, const TypedValue<T>& v) {
  j = v.Load();
}

}  // namespace zentra::common::atomic
