/*
 * Turns records into JSON and builds the field table entries that decoding and encoding run on. F
 * makes one entry from a member pointer and stores functions that decode, encode and test that
 * member. Encode picks the output form by type at compile time; for a record it goes through
 * EncodeFields, which calls the encode function of each entry, and that calls Encode again for the
 * member. The tag name is handed down unchanged, so nested records pick their keys by the same
 * tag.
 */
#pragma once
// The definitions behind a record's field table and the JSON writer: included
// by the .cpp files that define `Fields()` tables or call `Encode`, so that
// headers declaring records need only common/structure/structure.h (and the
// forward declarations of the JSON library).

#include <nlohmann/json.hpp>

#include "common/structure/structure.h"

namespace zentra::common::structure {

// ---- JSON output ----

template <class T>
nlohmann::ordered_json Encode(const T& v, std::string_view tag);

// Decides what the omit flag drops. A plain 0, false or "" is empty, but an optional holding one
// of these is not: it is empty only when unset or when it holds an empty list or map. A record
// never counts as empty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Value>) return v.IsNull();
  else if constexpr (std::is_same_v<T, value::Map>) return v.empty();
  else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value || IsMap<typename T::value_type>::value) return v->empty();
    else return false;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return false;
}

// Adds to the object it is given instead of making one, which lets an embedded record share its
// parent's object. Keys appear in table order.
template <class T>
void EncodeFields(const T& rec, std::string_view tag, nlohmann::ordered_json& out) {
  for (const auto& f : T::Fields()) f.encode(f, rec, tag, out);
}

template <class T>
nlohmann::ordered_json Encode(const T& v, std::string_view tag) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return Encode(*v, tag);
  } else if constexpr (std::is_same_v<T, Value>) {
    return value::ToJSON(v);
  } else if constexpr (std::is_same_v<T, value::Map>) {
    return value::ToJSON(Value(v));
  } else if constexpr (ValueType<T>) {
    return ValueCodec<T>::Encode(v);
  } else if constexpr (TextType<T>) {
    return std::string(TextCodec<T>::Format(v));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (IsVector<T>::value) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(Encode(item, tag));
    return out;
  } else if constexpr (IsMap<T>::value) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v) {
      std::string key;
      // JSON keys are texts, so a key of another type is encoded first and must come out as a
      // string; get throws on anything else.
      if constexpr (std::is_same_v<typename T::key_type, std::string>) key = k;
      else key = Encode(k, tag).template get<std::string>();
      out[key] = Encode(item, tag);
    }
    return out;
  } else if constexpr (Record<T>) {
    auto out = nlohmann::ordered_json::object();
    EncodeFields(v, tag, out);
    return out;
  } else {
    // The condition depends on T, so it fails only for a type that reaches this branch.
    static_assert(sizeof(T) == 0, "type not supported by the JSON writer");
  }
}

/// One field of a table: `Member` is the member pointer, `name` the field's
/// name, `tags` its entry per tag name.
template <auto Member>
Field<typename MemberOf<decltype(Member)>::Owner> F(std::string_view name, std::vector<TagEntry> tags,
                                                    FieldFlags flags = {}) {
  using Owner = typename MemberOf<decltype(Member)>::Owner;
  using M = typename MemberOf<decltype(Member)>::Type;
  Field<Owner> f;
  f.name = name;
  f.tags = std::move(tags);
  f.embedded = flags.embedded;
  f.decode = [](const Decoder& d, const std::string& elem, const Value& v, Owner& o) {
    return d.DecodeValue(elem, v, o.*Member);
  };
  if constexpr (Record<M>) {
    f.isRecord = true;
    f.decodeInline = [](const Decoder& d, const std::string& elem, const value::Map& m, Owner& o,
                        std::vector<std::string>& errs) { d.DecodeFields(elem, m, o.*Member, errs); };
  }
  f.encode = [](const Field<Owner>& self, const Owner& o, std::string_view tag, nlohmann::ordered_json& out) {
    TagInfo t = self.Tag(tag);
    if (t.key == "-") return;
    if constexpr (Record<M>) {
      // An embedded record without a key under this tag spreads its fields into the parent's
      // object; with a key it is nested like other members.
      if (self.embedded && t.key.empty()) {
        EncodeFields(o.*Member, tag, out);
        return;
      }
    }
    if (t.hasOmitFlag && IsEmptyValue(o.*Member)) return;
    out[std::string(t.key.empty() ? self.name : t.key)] = Encode(o.*Member, tag);
  };
  f.empty = [](const Owner& o) { return IsEmptyValue(o.*Member); };
  return f;
}

}  // namespace zentra::common::structure
