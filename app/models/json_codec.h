#pragma once

// Reading, writing, hashing and text forms of record fields by one field
// table per record. Used inside this package's sources only.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/common/base/datetime.h"
#include "app/common/base/json_value.h"
#include "app/common/base/ordered_map.h"
#include "app/common/base/ordered_set.h"
#include "app/enum/enum.h"
#include "app/models/json_error.h"

namespace app::models::codec {

using Json = nlohmann::ordered_json;

/// Thrown while a record is read; turned into a `JsonError` at the reader's edge.
class ReadError {
 public:
  explicit ReadError(JsonError e) : error_(std::move(e)) {}
  explicit ReadError(std::string message) : error_{"", std::move(message)} {}
  const JsonError& error() const { return error_; }
  /// Puts `key` (a key, or "[i]") in front of the path.
  void within(std::string_view key) {
    if (error_.path.empty()) {
      error_.path = std::string(key);
    } else if (error_.path.front() == '[') {
      error_.path = std::string(key) + error_.path;
    } else {
      error_.path = std::string(key) + "." + error_.path;
    }
  }

 private:
  JsonError error_;
};

[[noreturn]] void fail(std::string message);
/// "expected <what>, got <kind of j>".
[[noreturn]] void failType(std::string_view what, const Json& j);
/// Text form of a real number: "800.0", "1.5".
std::string realText(double v);
/// Text form of a span of time: "24:00:00.000000".
std::string durationText(std::chrono::microseconds d);

inline std::size_t combine(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

template <class T>
struct Codec;

/// Records: types with the members of `APP_MODELS_RECORD`.
template <class T>
concept Record = requires(const T& t, const Json& j) {
  { T::fromJson(j) } -> std::same_as<JsonResult<T>>;
  { t.toJson() } -> std::same_as<Json>;
};

template <>
struct Codec<bool> {
  static bool read(const Json& j) {
    if (!j.is_boolean()) failType("a boolean", j);
    return j.get<bool>();
  }
  static Json write(bool v) { return v; }
  static std::size_t hash(bool v) { return std::hash<bool>{}(v); }
  static std::string text(bool v) { return v ? "true" : "false"; }
};

/// Integers accept any JSON number; a real number is truncated toward zero.
template <>
struct Codec<std::int64_t> {
  static std::int64_t read(const Json& j);
  static Json write(std::int64_t v) { return v; }
  static std::size_t hash(std::int64_t v) { return std::hash<std::int64_t>{}(v); }
  static std::string text(std::int64_t v) { return std::to_string(v); }
};

template <>
struct Codec<double> {
  static double read(const Json& j) {
    if (!j.is_number()) failType("a number", j);
    return j.get<double>();
  }
  static Json write(double v) { return v; }
  static std::size_t hash(double v) { return std::hash<double>{}(v); }
  static std::string text(double v) { return realText(v); }
};

template <>
struct Codec<std::string> {
  static std::string read(const Json& j) {
    if (!j.is_string()) failType("a text", j);
    return j.get<std::string>();
  }
  static Json write(const std::string& v) { return v; }
  static std::size_t hash(const std::string& v) { return std::hash<std::string>{}(v); }
  static std::string text(const std::string& v) { return v; }
};

/// Enumerations travel as their wire texts and are decoded strictly.
template <enums::Enumeration E>
struct Codec<E> {
  static E read(const Json& j) {
    if (j.is_null()) fail(enums::missingValueMessage(enums::supportedValues<E>()));
    if (!j.is_string()) fail(enums::unsupportedValueMessage(j.dump(), enums::supportedValues<E>()));
    auto e = enums::fromWire<E>(j.get_ref<const std::string&>());
    if (!e) fail(e.error());
    return *e;
  }
  static Json write(E e) { return std::string(enums::wireName(e)); }
  static std::size_t hash(E e) { return std::hash<std::size_t>{}(static_cast<std::size_t>(e)); }
  static std::string text(E e) { return enums::toText(e); }
};

/// A point in time as its ISO-8601 text.
template <>
struct Codec<common::DateTime> {
  static common::DateTime read(const Json& j);
  static Json write(const common::DateTime& v) { return v.toIso8601(); }
  static std::size_t hash(const common::DateTime& v) {
    return combine(std::hash<std::int64_t>{}(v.microsSinceEpoch()), v.isUtc());
  }
  static std::string text(const common::DateTime& v);
};

/// A span of time as its integer count of microseconds.
template <>
struct Codec<std::chrono::microseconds> {
  static std::chrono::microseconds read(const Json& j) {
    return std::chrono::microseconds(Codec<std::int64_t>::read(j));
  }
  static Json write(std::chrono::microseconds v) { return v.count(); }
  static std::size_t hash(std::chrono::microseconds v) { return std::hash<std::int64_t>{}(v.count()); }
  static std::string text(std::chrono::microseconds v) { return durationText(v); }
};

/// Any JSON value, taken unchanged.
template <>
struct Codec<common::JsonValue> {
  static common::JsonValue read(const Json& j) { return common::JsonValue(j); }
  static Json write(const common::JsonValue& v) { return v.value(); }
  static std::size_t hash(const common::JsonValue& v) { return std::hash<std::string>{}(v.canonical()); }
  static std::string text(const common::JsonValue& v) { return v.canonical(); }
};

/// None is JSON null.
template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return Codec<T>::read(j);
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
  static std::size_t hash(const std::optional<T>& v) { return v ? combine(1, Codec<T>::hash(*v)) : 0; }
  static std::string text(const std::optional<T>& v) { return v ? Codec<T>::text(*v) : "null"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Json& j) {
    if (!j.is_array()) failType("an array", j);
    std::vector<T> out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      try {
        out.push_back(Codec<T>::read(j[i]));
      } catch (ReadError& e) {
        e.within("[" + std::to_string(i) + "]");
        throw;
      }
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(Codec<T>::write(x));
    return out;
  }
  static std::size_t hash(const std::vector<T>& v) {
    std::size_t h = v.size();
    for (const auto& x : v) h = combine(h, Codec<T>::hash(x));
    return h;
  }
  static std::string text(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Codec<T>::text(v[i]);
    return out + "]";
  }
};

/// A set is an array; repeated members collapse, first appearance decides the order.
template <class T>
struct Codec<common::OrderedSet<T>> {
  static common::OrderedSet<T> read(const Json& j) {
    common::OrderedSet<T> out;
    for (auto& x : Codec<std::vector<T>>::read(j)) out.insert(std::move(x));
    return out;
  }
  static Json write(const common::OrderedSet<T>& v) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(Codec<T>::write(x));
    return out;
  }
  static std::size_t hash(const common::OrderedSet<T>& v) {
    std::size_t h = v.size();
    for (const auto& x : v) h += Codec<T>::hash(x) * 0x100000001b3ULL;
    return h;
  }
  static std::string text(const common::OrderedSet<T>& v) {
    std::string out = "{";
    bool first = true;
    for (const auto& x : v) {
      out += (first ? "" : ", ") + Codec<T>::text(x);
      first = false;
    }
    return out + "}";
  }
};

/// A map from text is an object, read and written in its order.
template <class V>
struct Codec<common::OrderedMap<std::string, V>> {
  using Map = common::OrderedMap<std::string, V>;
  static Map read(const Json& j) {
    if (!j.is_object()) failType("an object", j);
    Map out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      try {
        out.set(it.key(), Codec<V>::read(it.value()));
      } catch (ReadError& e) {
        e.within(it.key());
        throw;
      }
    }
    return out;
  }
  static Json write(const Map& v) {
    Json out = Json::object();
    for (const auto& [k, x] : v) out[k] = Codec<V>::write(x);
    return out;
  }
  static std::size_t hash(const Map& v) {
    std::size_t h = v.size();
    for (const auto& [k, x] : v) h += combine(std::hash<std::string>{}(k), Codec<V>::hash(x));
    return h;
  }
  static std::string text(const Map& v) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      out += (first ? "" : ", ") + k + ": " + Codec<V>::text(x);
      first = false;
    }
    return out + "}";
  }
};

template <Record T>
struct Codec<T> {
  static T read(const Json& j) {
    auto r = T::fromJson(j);
    if (!r) throw ReadError(std::move(r.error()));
    return std::move(*r);
  }
  static Json write(const T& v) { return v.toJson(); }
  static std::size_t hash(const T& v) { return v.hash(); }
  static std::string text(const T& v) { return v.toString(); }
};

// ---- field tables ----

/// One field of a record: its JSON key, its name in the text form, the member,
/// whether an absent or null key fails the read, and optional own reader (of a
/// present, non-null value) and writer.
template <class R, class M>
struct Field {
  std::string_view key;
  std::string_view name;
  M R::*member;
  bool required = false;
  M (*read)(const Json&) = nullptr;
  Json (*write)(const M&) = nullptr;
};

/// A field whose JSON key is its name; absent or null keeps the default.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*m) { return {key, key, m}; }
/// A field with a JSON key that differs from its name.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, std::string_view name, M R::*m) { return {key, name, m}; }
/// A field that must be present and not null.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*m) { return {key, key, m, true}; }

template <class R, class... Fs>
struct Table {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class R, class... Ms>
constexpr Table<R, Field<R, Ms>...> table(std::string_view name, Field<R, Ms>... fields) {
  return {name, std::tuple<Field<R, Ms>...>(fields...)};
}

/// Reader of a section that must be an object but falls back whole inside:
/// `Safe` gives the section's default when its content does not read.
template <class T, T (*Safe)(const Json&)>
T safeObject(const Json& j) {
  if (!j.is_object()) failType("an object", j);
  return Safe(j);
}

/// Runs a reader, turning a `ReadError` into the error of the result.
template <class T, class F>
JsonResult<T> tryRead(F&& f) {
  try {
    return f();
  } catch (ReadError& e) {
    return std::unexpected(e.error());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonError{"", e.what()});
  }
}

template <class R, class M>
void readField(const Json& j, R& r, const Field<R, M>& f) {
  const std::string key(f.key);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (f.required) {
      // A required enumeration asks for a value and lists its wire texts.
      std::string message = "a value is required";
      if constexpr (enums::Enumeration<M>) {
        if (!f.read) message = enums::missingValueMessage(enums::supportedValues<M>());
      }
      ReadError e(std::move(message));
      e.within(f.key);
      throw e;
    }
    return;
  }
  try {
    r.*f.member = f.read ? f.read(*it) : Codec<M>::read(*it);
  } catch (ReadError& e) {
    e.within(f.key);
    throw;
  }
}

/// Reads an object field by field; keys the table does not name are ignored.
template <class R, class S>
R readRecord(const Json& j, const S& s) {
  if (!j.is_object()) failType("an object", j);
  R r{};
  std::apply([&](const auto&... f) { (readField(j, r, f), ...); }, s.fields);
  return r;
}

/// Writes every field in table order.
template <class R, class S>
Json writeRecord(const R& r, const S& s) {
  Json out = Json::object();
  // Keys of a table are distinct, so entries are appended without a lookup.
  auto& entries = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
  entries.reserve(std::tuple_size_v<decltype(s.fields)>);
  std::apply(
      [&](const auto&... f) {
        (entries.emplace_back(std::string(f.key), f.write ? f.write(r.*f.member)
                                                          : Codec<std::decay_t<decltype(r.*f.member)>>::write(r.*f.member)),
         ...);
      },
      s.fields);
  return out;
}

template <class R, class S>
std::size_t hashRecord(const R& r, const S& s) {
  std::size_t h = std::hash<std::string_view>{}(s.name);
  std::apply([&](const auto&... f) { ((h = combine(h, Codec<std::decay_t<decltype(r.*f.member)>>::hash(r.*f.member))), ...); },
             s.fields);
  return h;
}

template <class R, class S>
std::string textRecord(const R& r, const S& s) {
  std::string out(s.name);
  out += '(';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((out += (first ? "" : ", ") + std::string(f.name) + ": " +
                 Codec<std::decay_t<decltype(r.*f.member)>>::text(r.*f.member),
          first = false),
         ...);
      },
      s.fields);
  return out + ")";
}

}  // namespace app::models::codec

/// Defines the members of `APP_MODELS_RECORD(T)` from the field table `TABLE`.
#define APP_MODELS_DEFINE_RECORD(T, TABLE)                                                          \
  ::app::models::JsonResult<T> T::fromJson(const nlohmann::ordered_json& json) {                   \
    return ::app::models::codec::tryRead<T>([&] { return ::app::models::codec::readRecord<T>(json, TABLE); }); \
  }                                                                                                \
  nlohmann::ordered_json T::toJson() const { return ::app::models::codec::writeRecord(*this, TABLE); } \
  std::size_t T::hash() const { return ::app::models::codec::hashRecord(*this, TABLE); }            \
  std::string T::toString() const { return ::app::models::codec::textRecord(*this, TABLE); }
