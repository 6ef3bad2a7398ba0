/*
 * Turns loosely typed values into the exact integers, floats, bools and texts that the header's
 * record templates store, and holds the ready-made decoders for the option maps. The templates
 * find a value by its key, then call the conversion for the field's type, which returns either the
 * value or an error naming the key. How much is accepted depends on the decoder's options, chiefly
 * weak conversion. Texts written in a source document are tracked by the address of the value they
 * belong to, so they must be applied while the values the reader noted still exist in place.
 */
#include "common/structure/structure.h"

#include <algorithm>
#include <cctype>

#include "common/base64/base64.h"
#include "common/errors/unmarshal.h"
#include "common/strings/strings.h"

namespace zentra::common::structure {

char DashKeyNormalizer(char c) { return c == '_' ? '-' : c; }

// The returned key is a view into the entry, so the entry's text must outlive it. "tls,omitempty"
// gives key "tls" with both omit flags set; "tls,omitempty,squash" sets only hasOmitFlag and
// squash, because omitempty compares the whole rest. Without a comma the entry is all key, and an
// empty key makes the callers use the field's name.
TagInfo ParseTag(std::string_view entry) {
  TagInfo t;
  auto comma = entry.find(',');
  t.key = entry.substr(0, comma);
  if (comma == std::string_view::npos) return t;
  std::string_view rest = entry.substr(comma + 1);
  t.omitempty = rest == "omitempty";
  while (!rest.empty()) {
    auto c = rest.find(',');
    std::string_view flag = rest.substr(0, c);
    if (flag == "omitempty") t.hasOmitFlag = true;
    if (flag == "squash") t.squash = true;
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  return t;
}

std::string JoinErrors(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

// An exact hit wins over a folded one and reports the key unrewritten. Otherwise both sides are
// rewritten and compared without case: with DashKeyNormalizer, the key "udp-relay" finds the map
// entry "UDP_Relay". The returned pointer points into the map and lasts only as long as that
// entry.
const Value* Decoder::Lookup(const value::Map& m, std::string_view key, std::string& name) const {
  if (const Value* v = m.Find(key)) {
    name = std::string(key);
    return v;
  }
  // The name is filled before the exact-key return because Decode quotes it in its "key missing"
  // error even when nothing is found.
  name.resize(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) name[i] = opts_.Normalizer ? opts_.Normalizer(key[i]) : key[i];
  if (opts_.ExactKeys) return nullptr;
  for (const auto& e : m) {
    // Rewriting works character by character and keeps the length, so entries of another length
    // are passed over without being copied.
    if (e.key.size() != name.size()) continue;
    // Works on a copy, since the map is const and its keys must keep their spelling.
    std::string key = e.key;
    if (opts_.Normalizer) std::transform(key.begin(), key.end(), key.begin(), opts_.Normalizer);
    if (common::strings::EqualFold(key, name)) return &e.value;
  }
  return nullptr;
}

Error Decoder::Unconvertible(const std::string& name, std::string_view target, const Value& v) {
  return Error(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name, target, v.TypeName()));
}

namespace {

// The JSON type of a value as the JSON library names it ("boolean"), and as
// the record-field texts name a scalar's ("bool").
std::string_view JSONKind(const Value& v, bool short_bool) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return short_bool ? "bool" : "boolean";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::List: return "array";
    case Kind::Map: return "object";
  }
  return "null";
}

}  // namespace

// In the record-field form only a record target gets "boolean" for a bool value; other targets get
// "bool". In the bare form a container target names the key alone, and the wanted type is left
// out.
Error Decoder::JSONMismatch(const std::string& name, const Value& v, std::string_view want, Target target) const {
  if (opts_.JSON == JSONTexts::StructField)
    return UnmarshalFieldError(JSONKind(v, target != Target::Record), name, want);
  if (target == Target::Container) return UnmarshalError(JSONKind(v, false), name);
  return UnmarshalError(JSONKind(v, false), fmt::format("{} of type {}", name, want));
}

namespace {

Error OutOfRange(const std::string& name, std::string_view value, std::string_view type) {
  return Error(fmt::format("'{}' value {} out of range for {}", name, value, type));
}

// For 8 bits the limit is 128, so -128 to 127 fit. 64 bits returns early because negating the
// shifted limit would overflow.
bool SignedFits(std::int64_t v, int bits) {
  if (bits >= 64) return true;
  std::int64_t lim = std::int64_t{1} << (bits - 1);
  return v >= -lim && v < lim;
}

// The 64-bit test comes first because shifting a 64-bit value by 64 is undefined. For 16 bits,
// 65535 fits and 65536 does not.
bool UnsignedFits(std::uint64_t v, int bits) { return bits >= 64 || v < (std::uint64_t{1} << bits); }

// Digits of an integer text with base prefixes: 0x, 0b, 0o or a leading 0
// (octal); "_" only between digits, and only after a prefix.
struct IntText {
  bool neg = false;
  std::uint64_t value = 0;
  bool overflow = false;
};

// An empty result means bad syntax, while too large a value is returned with its overflow flag, so
// that callers can word the two errors differently. "0x1F" gives 31 and "010" gives 8; "08" fails
// because 8 is no octal digit, and "1_000" fails because it has no prefix.
std::optional<IntText> ScanInt(std::string_view s, bool allowSign) {
  IntText r;
  if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    r.neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // Needs two characters, so a lone "0" stays a decimal zero instead of an empty octal text.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, s.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  // Catches an empty text, a lone sign and a bare prefix such as "0x".
  if (s.empty()) return std::nullopt;
  // "_" must sit between digits or between the prefix and a digit.
  char last = prefixed ? '0' : '!';
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last == '_' || last == '!') return std::nullopt;
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tested before multiplying, as the product would wrap unnoticed. For a last digit of 5 the
    // bound is 1844674407370955161, so 18446744073709551615 passes; for a 6 it is one less, so
    // ...616 is flagged. Scanning goes on, so a bad character further along still counts as a
    // syntax error.
    if (r.value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
      r.overflow = true;
    r.value = r.value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    last = c;
    any = true;
  }
  if (!any || last == '_') return std::nullopt;
  return r;
}

// The negative side reaches one further than the positive: for 8 bits the limit is 128, so "-128"
// passes and "128" is out of range.
Result<std::int64_t> ParseSigned(std::string_view s, int bits) {
  auto r = ScanInt(s, true);
  if (!r) return Fail(Error(fmt::format("parsing \"{}\": invalid syntax", s)));
  std::uint64_t lim = std::uint64_t{1} << (bits - 1);
  if (r->overflow || (!r->neg && r->value >= lim) || (r->neg && r->value > lim))
    return Fail(Error(fmt::format("parsing \"{}\": value out of range", s)));
  // Negating while unsigned is defined for every magnitude, including that of the smallest
  // integer, which has no positive signed counterpart.
  return r->neg ? static_cast<std::int64_t>(0 - r->value) : static_cast<std::int64_t>(r->value);
}

// Signs are not scanned, so "+5" and "-5" are syntax errors here rather than range errors.
Result<std::uint64_t> ParseUnsigned(std::string_view s, int bits) {
  auto r = ScanInt(s, false);
  if (!r) return Fail(Error(fmt::format("parsing \"{}\": invalid syntax", s)));
  if (r->overflow || !UnsignedFits(r->value, bits))
    return Fail(Error(fmt::format("parsing \"{}\": value out of range", s)));
  return r->value;
}

Result<double> ParseFloat(std::string_view s, bool f32) {
  std::string_view d = s;
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // The whole text must be consumed, so "1.5x" is refused. A number out of range is still consumed
  // to its end and so reaches the range error below.
  if (d.empty() || p != d.data() + d.size()) return Fail(Error(fmt::format("parsing \"{}\": invalid syntax", s)));
  if (ec == std::errc::result_out_of_range || (f32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()))
    return Fail(Error(fmt::format("parsing \"{}\": value out of range", s)));
  return f32 ? static_cast<double>(static_cast<float>(v)) : v;
}

// Shortest scientific form with a capital E: 1.5E+00, 1E+02.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and the error code needs no check.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, p);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

// The pointer refers to text inside the value, so it must not outlive it. Callers treat a Number
// like a string here because it carries its digits as text.
const std::string* TextOf(const Value& v) {
  if (const auto* s = v.Get<std::string>()) return s;
  if (const auto* n = v.Get<value::Number>()) return &n->text;
  return nullptr;
}

// The bool a text names for a bool option, if any.
std::optional<bool> TextBool(std::string_view s) {
  if (strings::EqualFold(s, "true")) return true;
  if (strings::EqualFold(s, "false")) return false;
  return std::nullopt;
}

// The text form of a bool or a number: "true", "8080", "1.5"; none for
// other kinds.
std::optional<std::string> OwnText(const Value& v) {
  switch (v.kind()) {
    case value::Kind::Bool: return std::string(*v.Get<bool>() ? "true" : "false");
    case value::Kind::Int: return std::to_string(*v.Get<std::int64_t>());
    case value::Kind::Uint: return std::to_string(*v.Get<std::uint64_t>());
    case value::Kind::Float: return fmt::format("{}", *v.Get<double>());
    default: return std::nullopt;
  }
}

// Whether `text`, given where `v` was, reads as the same value: a bool as a
// bool, an integer as the integer in signed and unsigned fields (base
// prefixes as texts read), a real number as the number, and one without a
// fraction also as that integer, so that integer fields read it as they read
// the number.
bool ReadsBackAs(const std::string& text, const Value& v) {
  switch (v.kind()) {
    // An empty optional compares unequal to either bool, so a text that names no bool gives false.
    case value::Kind::Bool: return TextBool(text) == *v.Get<bool>();
    case value::Kind::Int: {
      const std::int64_t i = *v.Get<std::int64_t>();
      auto n = ParseSigned(text, 64);
      if (!n || *n != i) return false;
      // Unsigned fields read it too ("+5" they do not).
      auto u = ParseUnsigned(text, 64);
      return i < 0 || (u && *u == static_cast<std::uint64_t>(i));
    }
    case value::Kind::Uint: {
      auto n = ParseUnsigned(text, 64);
      return n && *n == *v.Get<std::uint64_t>();
    }
    case value::Kind::Float: {
      const double d = *v.Get<double>();
      auto f = ParseFloat(text, false);
      if (!f || *f != d) return false;
      // A fraction ends the check, as "1.50" for 1.5 does. A whole value must also parse as an
      // integer: "1000.0" for 1000 fails, and the value stays a number so that integer fields can
      // still read it.
      if (std::trunc(d) != d) return true;
      auto n = ParseSigned(text, 64);
      return n && static_cast<double>(*n) == d;
    }
    default: return false;
  }
}

}  // namespace

// Number texts are parsed even without weak conversion, while strings and floats need it. Bools,
// lists and maps fail in either mode.
Result<std::int64_t> Decoder::ToInt(const std::string& name, const Value& v, std::string_view type, int bits) const {
  bool weak = opts_.WeakConversion;
  std::int64_t out = 0;
  switch (v.kind()) {
    case value::Kind::Int: out = *v.Get<std::int64_t>(); break;
    case value::Kind::Uint:
      if (!weak && !opts_.MixedIntegers) return Fail(Unconvertible(name, type, v));
      // Checked before the cast, since a value above the signed maximum would turn negative and
      // could then pass the width check at the end.
      if (!weak && *v.Get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Fail(OutOfRange(name, std::to_string(*v.Get<std::uint64_t>()), type));
      out = static_cast<std::int64_t>(*v.Get<std::uint64_t>());
      break;
    case value::Kind::Float: {
      if (!weak) return Fail(Unconvertible(name, type, v));
      double f = std::trunc(*v.Get<double>());
      // Written as a negated range so that NaN, for which each comparison is false, is refused
      // too. Casting a double outside this range to a 64-bit integer would be undefined. The upper
      // bound is exclusive because 2^63 itself does not fit.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0))
        return Fail(OutOfRange(name, FloatText(*v.Get<double>()), type));
      out = static_cast<std::int64_t>(f);
      break;
    }
    case value::Kind::String:
    case value::Kind::Number: {
      if (!weak && v.kind() == value::Kind::String) return Fail(Unconvertible(name, type, v));
      // The parser already checks the target's width, so this path returns without the shared
      // check below.
      auto r = ParseSigned(*TextOf(v), bits);
      if (!r) return Fail(Error(fmt::format("cannot parse '{}' as int: {}", name, r.error().Text())));
      return *r;
    }
    default: return Fail(Unconvertible(name, type, v));
  }
  if (!SignedFits(out, bits)) return Fail(OutOfRange(name, std::to_string(out), type));
  return out;
}

Result<std::uint64_t> Decoder::ToUint(const std::string& name, const Value& v, std::string_view type, int bits) const {
  bool weak = opts_.WeakConversion;
  std::uint64_t out = 0;
  switch (v.kind()) {
    case value::Kind::Uint: out = *v.Get<std::uint64_t>(); break;
    case value::Kind::Int:
      if (!weak && !opts_.MixedIntegers) return Fail(Unconvertible(name, type, v));
      // With MixedIntegers alone a negative value is refused here, before the cast could turn it
      // into a large positive one.
      if (!weak && *v.Get<std::int64_t>() < 0) return Fail(OutOfRange(name, std::to_string(*v.Get<std::int64_t>()), type));
      out = static_cast<std::uint64_t>(*v.Get<std::int64_t>());
      break;
    case value::Kind::Float: {
      if (!weak) return Fail(Unconvertible(name, type, v));
      double f = std::trunc(*v.Get<double>());
      if (!(f > -9223372036854775808.0 && f < 18446744073709551616.0))
        return Fail(OutOfRange(name, FloatText(*v.Get<double>()), type));
      // A signed cast covers only values below 2^63, so the upper half is shifted down by 2^63,
      // cast, and given its top bit back: 2^63 + 2048 becomes 2048 with the top bit set. The other
      // branch goes through a signed integer because casting a negative double straight to
      // unsigned is undefined.
      if (f >= 9223372036854775808.0)
        out = static_cast<std::uint64_t>(f - 9223372036854775808.0) | (std::uint64_t{1} << 63);
      else
        out = static_cast<std::uint64_t>(static_cast<std::int64_t>(f));
      break;
    }
    case value::Kind::String:
    case value::Kind::Number: {
      if (!weak && v.kind() == value::Kind::String) return Fail(Unconvertible(name, type, v));
      auto r = ParseUnsigned(*TextOf(v), bits);
      if (!r) return Fail(Error(fmt::format("cannot parse '{}' as int: {}", name, r.error().Text())));
      return *r;
    }
    default: return Fail(Unconvertible(name, type, v));
  }
  if (!UnsignedFits(out, bits)) return Fail(OutOfRange(name, std::to_string(out), type));
  return out;
}

Result<double> Decoder::ToFloat(const std::string& name, const Value& v, std::string_view type, bool f32) const {
  bool weak = opts_.WeakConversion;
  switch (v.kind()) {
    case value::Kind::Float: return *v.Get<double>();
    // Integers beyond 2^53 may be rounded by this cast: 9007199254740993 becomes 9007199254740992.
    case value::Kind::Uint: return static_cast<double>(*v.Get<std::uint64_t>());
    case value::Kind::Int:
      if (!weak && !opts_.MixedIntegers) return Fail(Unconvertible(name, type, v));
      return static_cast<double>(*v.Get<std::int64_t>());
    case value::Kind::String:
    case value::Kind::Number: {
      if (!weak && v.kind() == value::Kind::String) return Fail(Unconvertible(name, type, v));
      auto r = ParseFloat(*TextOf(v), f32);
      if (!r) return Fail(Error(fmt::format("cannot parse '{}' as int: {}", name, r.error().Text())));
      return *r;
    }
    default: return Fail(Unconvertible(name, type, v));
  }
}

// Texts depend on TextBools and integers on WeakConversion, independently of each other. Under
// weak conversion any nonzero integer is true; floats and Numbers fail under every option.
Result<bool> Decoder::ToBool(const std::string& name, const Value& v) const {
  switch (v.kind()) {
    case value::Kind::Bool: return *v.Get<bool>();
    case value::Kind::String:
      if (auto b = TextBool(*v.Get<std::string>()); b && opts_.TextBools) return *b;
      break;
    case value::Kind::Int:
      if (opts_.WeakConversion) return *v.Get<std::int64_t>() != 0;
      break;
    case value::Kind::Uint:
      if (opts_.WeakConversion) return *v.Get<std::uint64_t>() != 0;
      break;
    default: break;
  }
  return Fail(Unconvertible(name, "bool", v));
}

// Serves text-coded types as well as ToString. Strings and Numbers pass under any options,
// integers and floats only under weak conversion, and a bool has no text here.
std::optional<std::string> Decoder::ToText(const Value& v) const {
  if (const std::string* s = TextOf(v)) return *s;
  if (!opts_.WeakConversion) return std::nullopt;
  switch (v.kind()) {
    case value::Kind::Int: return std::to_string(*v.Get<std::int64_t>());
    case value::Kind::Uint: return std::to_string(*v.Get<std::uint64_t>());
    case value::Kind::Float: return FloatText(*v.Get<double>());
    default: return std::nullopt;
  }
}

Result<std::string> Decoder::ToString(const std::string& name, const Value& v) const {
  if (const std::string* s = TextOf(v)) return *s;
  // Goes before ToText because the forms differ: 1.5 becomes "1.5" here but "1.5E+00" there. A
  // noted source text comes first, so a 7 written as "007" stays "007".
  if (opts_.ScalarsAsText) {
    if (opts_.Texts != nullptr) {
      // The lookup is by address, so it finds only the very value the reader noted, not a copy of
      // it.
      if (auto it = opts_.Texts->find(&v); it != opts_.Texts->end()) return it->second;
    }
    if (auto t = OwnText(v)) return std::move(*t);
  }
  if (auto t = ToText(v)) return std::move(*t);
  return Fail(Unconvertible(name, "string", v));
}

// Walks both trees in step, looking up texts by the source's addresses and writing only to the
// destination. Both may be the same value, as in the in-place overload; a scalar is replaced only
// after its last read.
void KeepWrittenTexts(const Value& src, Value& dst, const value::ScalarTexts& texts) {
  if (texts.empty()) return;
  if (const value::List* sl = src.Get<value::List>()) {
    value::List* dl = dst.Get<value::List>();
    for (std::size_t i = 0; dl != nullptr && i < sl->size() && i < dl->size(); ++i)
      KeepWrittenTexts((*sl)[i], (*dl)[i], texts);
    return;
  }
  if (const value::Map* sm = src.Get<value::Map>()) {
    if (value::Map* dm = dst.Get<value::Map>()) KeepWrittenTexts(*sm, *dm, texts);
    return;
  }
  auto it = texts.find(&src);
  if (it == texts.end()) return;
  // Three cases keep the value as it is: it has no text form of its own, the written text equals
  // that form, or the text would read differently. For 1.5 written "1.50" the text replaces the
  // number; 1000 written "1_000" stays a number, since ScanInt refuses the underscore.
  if (auto own = OwnText(src); !own || *own == it->second || !ReadsBackAs(it->second, src)) return;
  dst = Value(it->second);
}

// Entries are paired by position, not by key, so the destination must hold the same entries in the
// same order as the source.
void KeepWrittenTexts(const value::Map& src, value::Map& dst, const value::ScalarTexts& texts) {
  auto d = dst.begin();
  for (auto s = src.begin(); s != src.end() && d != dst.end(); ++s, ++d) KeepWrittenTexts(s->value, d->value, texts);
}

void KeepWrittenTexts(Value& v, const value::ScalarTexts& texts) { KeepWrittenTexts(v, v, texts); }

Result<void> DecodeBytesInto(const std::string& name, const std::string& text, std::vector<std::uint8_t>& out) {
  auto d = base64::Decode(text, base64::Encoding::Std);
  if (!d) return Fail(Errorf("try decode '{}' by base64 error: {}", name, d.error()));
  // The output is replaced only once decoding has succeeded; on an error it keeps its earlier
  // bytes.
  out.assign(d->begin(), d->end());
  return {};
}

namespace {

// The decoders of the options maps a profile or a proxy list gives: a text
// field takes any scalar as written, a bool field the texts true and false.
DecoderOptions OptionsMapDecoder(std::string tag, KeyNormalizer normalizer) {
  return DecoderOptions{
      .TagKey = std::move(tag), .WeakConversion = true, .Normalizer = normalizer, .ScalarsAsText = true, .TextBools = true};
}

}  // namespace

const Decoder& ProxyDecoder() {
  // Built once on the first call, with initialization that is safe across threads, and shared by
  // all callers as a const reference.
  static const Decoder d(OptionsMapDecoder("proxy", DashKeyNormalizer));
  return d;
}
const Decoder& GroupDecoder() {
  // Without a normalizer "_" and "-" are different characters in keys, though case is still
  // ignored.
  static const Decoder d(OptionsMapDecoder("group", nullptr));
  return d;
}
const Decoder& ProviderDecoder() {
  static const Decoder d(OptionsMapDecoder("provider", nullptr));
  return d;
}
const Decoder& InboundDecoder() {
  // Takes underscores for dashes as the proxy decoder does, but reads the "inbound" tag entries,
  // so a field can have another key here.
  static const Decoder d(OptionsMapDecoder("inbound", DashKeyNormalizer));
  return d;
}
const Decoder& ObfsDecoder() {
  static const Decoder d(OptionsMapDecoder("obfs", nullptr));
  return d;
}

}  // namespace zentra::common::structure
