#pragma once
// The options decoder: fills typed records from untyped maps (common/value)
// by the keys of one tag name, and writes records back as JSON.
//
// A record declares its fields once, in declaration order, as a table:
//
//   struct HttpOption {
//     std::string Name;
//     std::uint16_t Port = 0;
//     std::optional<bool> Tls;
//     static const structure::FieldTable<HttpOption>& Fields();
//   };
//   // in the .cpp, which includes common/structure/fields.h:
//   const structure::FieldTable<HttpOption>& HttpOption::Fields() {
//     static const structure::FieldTable<HttpOption> t{
//         structure::F<&HttpOption::Name>("Name", {{"proxy", "name"}}),
//         structure::F<&HttpOption::Port>("Port", {{"proxy", "port"}}),
//         structure::F<&HttpOption::Tls>("Tls", {{"proxy", "tls,omitempty"}}),
//     };
//     return t;
//   }
//
// Each field has a name, a tag entry per tag name ("key[,omitempty][,squash]";
// an empty or missing key means the field's name) and may be embedded (its
// record's fields are read from the same map). Defaults are the members'
// initial values: absent keys leave a field untouched.
//
// Target types: bool, the integer and float types, std::string, std::vector,
// std::map / std::unordered_map, std::optional, value::Value (any value),
// records (with Fields()), types with a TextCodec (decoded from text) and
// types with a ValueCodec (decode themselves from any value).

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.h"
#include "common/value/value.h"

namespace zentra::common::structure {

using value::Kind;
using value::Value;

/// A text rewriter applied to each character of a key before keys are
/// compared without regard to case.
using KeyNormalizer = char (*)(char);

/// Replaces every "_" with "-".
char DashKeyNormalizer(char c);

/// The JSON mode's texts for a field of the wrong type ("json: cannot
/// unmarshal <got> into ..."): none (the options decoder's own texts), the
/// bare form ("into <key> of type <type>", a map alone "into <key>") or the
/// record-field form ("into Go struct field <record>.<key> of type <type>").
enum class JSONTexts { Off, Bare, StructField };

struct DecoderOptions {
  std::string TagKey;
  bool WeakConversion = false;
  KeyNormalizer Normalizer = nullptr;
  /// Keys must match exactly (the YAML form of the configuration).
  bool ExactKeys = false;
  /// Integers also go into integer targets of the other signedness when the
  /// value fits, without weak conversion (the typed configuration document).
  bool MixedIntegers = false;
  /// The JSON mode (common/structure/json.h): JSON types only, the texts
  /// above, null as absent, no key required, the first error ends the decode.
  JSONTexts JSON = JSONTexts::Off;
  /// In JSON mode, a field holding a value of the wrong type keeps what it had.
  bool Lenient = false;
  /// A text field takes any scalar, as a YAML reader gives it: a bool or a
  /// number as its source text where the reader noted it in `Texts`, else as
  /// its own text form ("80", "true"). Lists and maps still fail.
  bool ScalarsAsText = false;
  const value::ScalarTexts* Texts = nullptr;
  /// A bool field also takes the texts "true" and "false", in any case (as a
  /// YAML reader takes them unquoted): the options of proxies, groups,
  /// providers and listeners, which subscriptions and the JSON form of a
  /// profile give as texts.
  bool TextBools = false;
};

/// `v` with every scalar that a YAML reader read as a bool or a number, and
/// whose source text (noted in `texts`) is another text than the value's own
/// form but reads back as the same value ("1.50", "007", "True"), turned into
/// that source text. The options maps of a profile or a proxy list keep so
/// what was written: a text field takes it as written, a number or bool
/// field reads the same value, and their JSON copy carries it.
void KeepWrittenTexts(Value& v, const value::ScalarTexts& texts);
/// The same for `dst`, a copy of `src`, whose scalars' texts are noted by the
/// address of those of `src`.
void KeepWrittenTexts(const Value& src, Value& dst, const value::ScalarTexts& texts);
void KeepWrittenTexts(const value::Map& src, value::Map& dst, const value::ScalarTexts& texts);

class Decoder;

/// Types read from text: `Parse` (text) -> Result<T>, `Format` (T) -> text,
/// `kName` the type name in error texts. Enumerations set `kInteger` to also
/// accept plain integers, as their integer kind does.
template <class T>
struct TextCodec;

/// Types that decode themselves from any value.
template <class T>
struct ValueCodec;

template <class T>
concept TextType = requires(std::string_view s, const T& v) {
  { TextCodec<T>::Parse(s) } -> std::same_as<Result<T>>;
  { TextCodec<T>::Format(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept ValueType = requires(const Decoder& d, const std::string& n, const Value& v, T& t) {
  { ValueCodec<T>::Decode(d, n, v, t) } -> std::same_as<Result<void>>;
  { ValueCodec<T>::Encode(t) } -> std::same_as<nlohmann::ordered_json>;
};

struct TagEntry {
  std::string_view tag;
  std::string_view entry;
};

/// A parsed tag entry: key (empty = field name) and flags.
struct TagInfo {
  std::string_view key;
  bool omitempty = false;  // the rest after the first "," is exactly "omitempty"
  bool squash = false;
  bool hasOmitFlag = false;  // "omitempty" among the flags (JSON output)
};

TagInfo ParseTag(std::string_view entry);

template <class Owner>
struct Field {
  std::string_view name;
  std::vector<TagEntry> tags;
  bool embedded = false;
  bool isRecord = false;
  Result<void> (*decode)(const Decoder&, const std::string&, const Value&, Owner&) = nullptr;
  // Decodes an embedded or squashed record from the map the owner reads.
  void (*decodeInline)(const Decoder&, const std::string&, const value::Map&, Owner&,
                       std::vector<std::string>&) = nullptr;
  void (*encode)(const Field&, const Owner&, std::string_view tag, nlohmann::ordered_json&) = nullptr;
  bool (*empty)(const Owner&) = nullptr;

  TagInfo Tag(std::string_view tagKey) const {
    for (const auto& t : tags)
      if (t.tag == tagKey) return ParseTag(t.entry);
    return TagInfo{};
  }
};

template <class Owner>
using FieldTable = std::vector<Field<Owner>>;

template <class T>
concept Record = requires { { T::Fields() } -> std::same_as<const FieldTable<T>&>; };

// ---- type names for error texts ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

/// The type name of the JSON mode's texts: text-coded types read as "string",
/// 64-bit integers as "int", a record by its `kJSONName` (else "struct").
template <class T>
std::string JSONTypeName();

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Value>) return "interface {}";
  else if constexpr (std::is_same_v<T, value::Map>) return "map[string]interface {}";
  else if constexpr (TextType<T>) return std::string(TextCodec<T>::kName);
  else if constexpr (std::is_integral_v<T>)
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>) return fmt::format("float{}", sizeof(T) * 8);
  else if constexpr (IsOptional<T>::value) return "*" + TypeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  else return "struct";
}

// ---- the decoder ----

class Decoder {
 public:
  explicit Decoder(DecoderOptions opts) : opts_(std::move(opts)) {}
  const DecoderOptions& Options() const { return opts_; }

  /// Fills `out` from `m`: every field whose key is not marked "omitempty"
  /// must be present; the first error ends the decode.
  template <Record T>
  Result<void> Decode(const value::Map& m, T& out) const;

  /// Fills `out` from `v` as a nested record: no key is required, errors of
  /// all fields are collected and joined by ",".
  template <class T>
  Result<void> DecodeValue(const std::string& name, const Value& v, T& out) const;

  /// The entry of `m` that `key` names: exact, else (unless keys must match
  /// exactly) the first key equal without regard to case after rewriting.
  /// `name` receives the rewritten key.
  const Value* Lookup(const value::Map& m, std::string_view key, std::string& name) const;

  // Conversions used by the templates below.
  Result<std::int64_t> ToInt(const std::string& name, const Value& v, std::string_view type, int bits) const;
  Result<std::uint64_t> ToUint(const std::string& name, const Value& v, std::string_view type, int bits) const;
  Result<double> ToFloat(const std::string& name, const Value& v, std::string_view type, bool f32) const;
  Result<bool> ToBool(const std::string& name, const Value& v) const;
  /// The text form of a scalar; `strict` refuses what only weak conversion allows.
  std::optional<std::string> ToText(const Value& v) const;
  Result<std::string> ToString(const std::string& name, const Value& v) const;
  static Error Unconvertible(const std::string& name, std::string_view target, const Value& v);

  /// JSON mode: what a value of the wrong type is read into.
  enum class Target { Scalar, Container, Record };
  /// JSON mode: the text of `v` read into `name` of type `want`.
  Error JSONMismatch(const std::string& name, const Value& v, std::string_view want, Target target) const;

  template <Record T>
  void DecodeFields(const std::string& name, const value::Map& m, T& out, std::vector<std::string>& errs) const;

 private:
  template <class T>
  Result<void> DecodeJSONValue(const std::string& name, const Value& v, T& out) const;

  DecoderOptions opts_;
};

/// The decoders of the engine's option maps.
const Decoder& ProxyDecoder();     // "proxy", weak, "_" -> "-"
const Decoder& GroupDecoder();     // "group", weak
const Decoder& ProviderDecoder();  // "provider", weak
const Decoder& InboundDecoder();   // "inbound", weak, "_" -> "-"
const Decoder& ObfsDecoder();      // "obfs", weak

std::string JoinErrors(const std::vector<std::string>& errs);

/// Standard padded base64 text into bytes.
Result<void> DecodeBytesInto(const std::string& name, const std::string& text, std::vector<std::uint8_t>& out);

template <class T>
std::string JSONTypeName() {
  if constexpr (IsOptional<T>::value) return JSONTypeName<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int";
  else if constexpr (TextType<T>) return "string";
  else if constexpr (IsVector<T>::value) return "[]" + JSONTypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[" + JSONTypeName<typename T::key_type>() + "]" + JSONTypeName<typename T::mapped_type>();
  else if constexpr (requires { T::kJSONName; }) return std::string(T::kJSONName);
  else return TypeName<T>();
}

template <class T>
Result<void> Decoder::DecodeJSONValue(const std::string& name, const Value& v, T& out) const {
  const Kind k = v.kind();
  auto mismatch = [&](Target t = Target::Scalar) -> Result<void> {
    return Fail(JSONMismatch(name, v, JSONTypeName<T>(), t));
  };
  if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeJSONValue(name, v, *out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    if (opts_.Texts != nullptr) KeepWrittenTexts(v, out, *opts_.Texts);
    return {};
  } else if constexpr (ValueType<T>) {
    return ValueCodec<T>::Decode(*this, name, v, out);
  } else if constexpr (TextType<T>) {
    // The text's own parse error, as the type's text reader gives it.
    if (k != Kind::String) return mismatch();
    auto parsed = TextCodec<T>::Parse(*v.Get<std::string>());
    if (!parsed) return Fail(parsed.error());
    out = std::move(*parsed);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::Bool) return mismatch();
    out = *v.Get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    // Integers only, and only those the target holds.
    if (k == Kind::Int) {
      const std::int64_t n = *v.Get<std::int64_t>();
      if (!std::in_range<T>(n)) return mismatch();
      out = static_cast<T>(n);
      return {};
    }
    if (k == Kind::Uint) {
      const std::uint64_t n = *v.Get<std::uint64_t>();
      if (!std::in_range<T>(n)) return mismatch();
      out = static_cast<T>(n);
      return {};
    }
    return mismatch();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k == Kind::Int) out = static_cast<T>(*v.Get<std::int64_t>());
    else if (k == Kind::Uint) out = static_cast<T>(*v.Get<std::uint64_t>());
    else if (k == Kind::Float) out = static_cast<T>(*v.Get<double>());
    else return mismatch();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != Kind::String) return mismatch();
    out = *v.Get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, value::Map>) {
    if (k != Kind::Map) return mismatch(Target::Container);
    out = *v.Get<value::Map>();
    return {};
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (k != Kind::List) return mismatch(Target::Container);
    T list;
    for (const Value& item : *v.Get<value::List>()) {
      list.emplace_back();
      // An element is named as its list is; null is no element.
      if (item.IsNull()) return Fail(JSONMismatch(name, item, JSONTypeName<E>(), Target::Scalar));
      if (auto r = DecodeJSONValue(name, item, list.back()); !r) return r;
    }
    out = std::move(list);
    return {};
  } else if constexpr (IsMap<T>::value) {
    using E = typename T::mapped_type;
    if (k != Kind::Map) return mismatch(Target::Container);
    for (const auto& e : *v.Get<value::Map>()) {
      typename T::key_type key{};
      if (auto r = DecodeJSONValue(name, Value(e.key), key); !r) return r;
      if (e.value.IsNull()) return Fail(JSONMismatch(name, e.value, JSONTypeName<E>(), Target::Scalar));
      E val{};
      if (auto r = DecodeJSONValue(name, e.value, val); !r) return r;
      out.insert_or_assign(std::move(key), std::move(val));
    }
    return {};
  } else if constexpr (Record<T>) {
    if (k != Kind::Map) return mismatch(Target::Record);
    std::vector<std::string> errs;
    DecodeFields(name, *v.Get<value::Map>(), out, errs);
    if (!errs.empty()) return Fail(Error(errs.front()));
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON mode of the options decoder");
  }
}

template <class T>
Result<void> Decoder::DecodeValue(const std::string& name, const Value& v, T& out) const {
  if (v.IsNull()) return {};
  if (opts_.JSON != JSONTexts::Off) return DecodeJSONValue(name, v, out);
  if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeValue(name, v, *out);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    if (opts_.Texts != nullptr) KeepWrittenTexts(v, out, *opts_.Texts);
    return {};
  } else if constexpr (std::is_same_v<T, value::Map>) {
    const value::Map* m = v.Get<value::Map>();
    if (m == nullptr) return Fail(Error(fmt::format("'{}' expected a map, got '{}'", name, v.KindName())));
    out = *m;
    if (opts_.Texts != nullptr) KeepWrittenTexts(*m, out, *opts_.Texts);
    return {};
  } else if constexpr (ValueType<T>) {
    return ValueCodec<T>::Decode(*this, name, v, out);
  } else if constexpr (TextType<T>) {
    if (auto text = ToText(v)) {
      auto parsed = TextCodec<T>::Parse(*text);
      if (!parsed)
        return Fail(Error::Wrap(fmt::format("cannot parse '{}' as {}: {}", name, TypeName<T>(), parsed.error().Text()),
                                parsed.error()));
      out = std::move(*parsed);
      return {};
    }
    if constexpr (requires { TextCodec<T>::kInteger; }) {
      auto n = ToInt(name, v, TypeName<T>(), 64);
      if (!n) return Fail(n.error());
      out = static_cast<T>(*n);
      return {};
    } else {
      return Fail(Unconvertible(name, TypeName<T>(), v));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = ToBool(name, v);
    if (!b) return Fail(b.error());
    out = *b;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = ToInt(name, v, TypeName<T>(), sizeof(T) * 8);
    if (!n) return Fail(n.error());
    out = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto n = ToUint(name, v, TypeName<T>(), sizeof(T) * 8);
    if (!n) return Fail(n.error());
    out = static_cast<T>(*n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto f = ToFloat(name, v, TypeName<T>(), sizeof(T) == 4);
    if (!f) return Fail(f.error());
    out = static_cast<T>(*f);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = ToString(name, v);
    if (!s) return Fail(s.error());
    out = std::move(*s);
    return {};
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, std::uint8_t>) {
      if (v.kind() == value::Kind::String) return DecodeBytesInto(name, *v.Get<std::string>(), out);
    }
    const value::List* l = v.Get<value::List>();
    if (l == nullptr) return Fail(Error(fmt::format("'{}' is not a slice", name)));
    T list;
    list.reserve(l->size());
    for (std::size_t i = 0; i < l->size(); ++i) {
      list.emplace_back();
      const Value& item = (*l)[i];
      std::string elem = fmt::format("{}[{}]", name, i);
      if (item.IsNull()) {
        if (!opts_.WeakConversion && !IsVector<E>::value && !IsMap<E>::value)
          return Fail(Error(fmt::format("'{}' can not be null", elem)));
        continue;
      }
      if (auto r = DecodeValue(elem, item, list.back()); !r) return r;
    }
    out = std::move(list);
    return {};
  } else if constexpr (IsMap<T>::value) {
    const value::Map* m = v.Get<value::Map>();
    if (m == nullptr) return Fail(Error(fmt::format("'{}' expected a map, got '{}'", name, v.KindName())));
    std::vector<std::string> errs;
    for (const auto& e : *m) {
      std::string elem = fmt::format("{}[{}]", name, e.key);
      typename T::key_type key{};
      if (auto r = DecodeValue(elem, Value(e.key), key); !r) {
        errs.push_back(r.error().Text());
        continue;
      }
      if (e.value.IsNull()) {
        errs.push_back(fmt::format("filed {} invalid", elem));
        continue;
      }
      typename T::mapped_type val{};
      if (auto r = DecodeValue(elem, e.value, val); !r) {
        errs.push_back(r.error().Text());
        continue;
      }
      out.insert_or_assign(std::move(key), std::move(val));
    }
    if (!errs.empty()) return Fail(Error(JoinErrors(errs)));
    return {};
  } else if constexpr (Record<T>) {
    const value::Map* m = v.Get<value::Map>();
    if (m == nullptr) return Fail(Error(fmt::format("'{}' expected a map, got '{}'", name, v.KindName())));
    std::vector<std::string> errs;
    DecodeFields(name, *m, out, errs);
    if (!errs.empty()) return Fail(Error(JoinErrors(errs)));
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the options decoder");
  }
}

template <Record T>
void Decoder::DecodeFields(const std::string& name, const value::Map& m, T& out, std::vector<std::string>& errs) const {
  for (const auto& f : T::Fields()) {
    TagInfo tag = f.Tag(opts_.TagKey);
    if (f.decodeInline != nullptr && (tag.squash || (f.embedded && tag.key.empty()))) {
      f.decodeInline(*this, name, m, out, errs);
      continue;
    }
    std::string_view key = tag.key.empty() ? f.name : tag.key;
    std::string elem;
    const Value* v = Lookup(m, key, elem);
    if (v == nullptr) continue;
    if (!name.empty()) elem = name + "." + elem;
    if (opts_.JSON != JSONTexts::Off) {
      if (opts_.Lenient) {
        // Only a field read whole is taken.
        T trial = out;
        if (f.decode(*this, elem, *v, trial)) out = std::move(trial);
        continue;
      }
      if (auto r = f.decode(*this, elem, *v, out); !r) {
        errs.push_back(r.error().Text());
        return;
      }
      continue;
    }
    if (auto r = f.decode(*this, elem, *v, out); !r) errs.push_back(r.error().Text());
  }
}

template <Record T>
Result<void> Decoder::Decode(const value::Map& m, T& out) const {
  for (const auto& f : T::Fields()) {
    TagInfo tag = f.Tag(opts_.TagKey);
    if (f.decodeInline != nullptr && (f.embedded || tag.squash)) {
      std::vector<std::string> errs;
      f.decodeInline(*this, std::string(f.name), m, out, errs);
      if (!errs.empty()) return Fail(Error(JoinErrors(errs)));
      continue;
    }
    std::string_view key = tag.key.empty() ? f.name : tag.key;
    std::string elem;
    const Value* v = Lookup(m, key, elem);
    if (v != nullptr && !v->IsNull()) {
      if (auto r = f.decode(*this, elem, *v, out); !r) return r;
      continue;
    }
    if (tag.omitempty) continue;
    return Fail(Error(fmt::format("key '{}' missing", elem)));
  }
  return {};
}

// ---- field declarations ----

template <class>
struct MemberOf;
template <class O, class M>
struct MemberOf<M O::*> {
  using Owner = O;
  using Type = M;
};

struct FieldFlags {
  bool embedded = false;
};

// `F` (one field of a table) and `Encode` (a record as JSON) are defined in
// common/structure/fields.h, which the file defining a record's table includes.

}  // namespace zentra::common::structure
