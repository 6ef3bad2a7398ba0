#pragma once

// Text forms, hashes and type names of the values the runtime state and the
// view-state records hold, for the records whose text form lists their
// fields ("TrayState(mode: Mode.rule, …)") and the tuples that also show
// their type arguments ("VM2<bool, List<String>>(a: …, b: …)").

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/common/base/fixed.h"
#include "app/common/base/ordered_map.h"
#include "app/enum/enum.h"

namespace app::models::text {

/// A real number as the records print it ("0.0", "1.5").
std::string real(double v);

inline std::size_t combine(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<common::OrderedMap<K, V>> : std::true_type {
  using Key = K;
  using Value = V;
};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class R, class... A>
struct IsFunction<std::function<R(A...)>> : std::true_type {};

/// The text of a value: records by their own text form, lists as "[a, b]",
/// maps as "{k: v}", none as "null", functions (also shared ones) as
/// "Closure", shared lists by what they hold.
template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return real(v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (enums::Enumeration<T>) {
    return enums::toText(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? show(*v) : "null";
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
    return out + "]";
  } else if constexpr (IsMap<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : v) {
      out += (first ? "" : ", ") + show(key) + ": " + show(value);
      first = false;
    }
    return out + "}";
  } else if constexpr (IsShared<T>::value) {
    if (!v) return "null";
    if constexpr (IsFunction<std::remove_const_t<typename T::element_type>>::value) {
      return "Closure";
    } else {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v->items()) {
        out += (first ? "" : ", ") + show(item);
        first = false;
      }
      return out + "]";
    }
  } else if constexpr (IsFunction<T>::value) {
    return "Closure";
  } else {
    return v.toString();
  }
}

/// The hash of a value, equal for equal values: lists in order, maps by
/// their entries in any order, shared lists and functions by identity.
template <class T>
std::size_t hashOf(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return std::hash<T>{}(v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::hash<std::size_t>{}(static_cast<std::size_t>(v));
  } else if constexpr (IsOptional<T>::value) {
    return v ? combine(1, hashOf(*v)) : 0;
  } else if constexpr (IsVector<T>::value) {
    std::size_t h = v.size();
    for (const auto& item : v) h = combine(h, hashOf(item));
    return h;
  } else if constexpr (IsMap<T>::value) {
    std::size_t h = v.size();
    for (const auto& [key, value] : v) h += combine(hashOf(key), hashOf(value));  // order-free
    return h;
  } else if constexpr (IsShared<T>::value) {
    return std::hash<const void*>{}(v.get());
  } else if constexpr (IsFunction<T>::value) {
    return 0;  // equal functions are the same object; unequal ones may share a hash
  } else if constexpr (requires { v.hash(); }) {
    return v.hash();
  } else {
    return std::hash<std::string>{}(v.toString());
  }
}

/// The name of a type as the tuples show their type arguments.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "String";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (std::is_integral_v<T>) {
    return "int";
  } else if constexpr (enums::Enumeration<T>) {
    return std::string(enums::EnumInfo<T>::kName);
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>() + "?";
  } else if constexpr (IsVector<T>::value) {
    return "List<" + typeName<typename T::value_type>() + ">";
  } else if constexpr (IsMap<T>::value) {
    return "Map<" + typeName<typename IsMap<T>::Key>() + ", " + typeName<typename IsMap<T>::Value>() + ">";
  } else {
    return T::kTypeName;
  }
}

/// "name: value" for a record's field list.
template <class T>
std::string field(const char* name, const T& v) {
  return std::string(name) + ": " + show(v);
}

/// "Name(" the fields joined by ", " ")".
std::string record(const char* name, std::initializer_list<std::string> fields);
/// The record's name and its fields' hashes, in order.
std::size_t recordHash(const char* name, std::initializer_list<std::size_t> fields);

}  // namespace app::models::text
