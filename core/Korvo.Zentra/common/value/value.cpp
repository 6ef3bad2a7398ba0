#include "common/value/value.h"
#include "common/strings/strings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace zentra::common::value {

const Value* Map::Find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

Value* Map::Find(std::string_view key) {
  for (auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

void Map::Set(std::string key, Value v) {
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return;
  }
  entries_.push_back(MapEntry{std::move(key), std::move(v)});
}

void Map::Append(std::string key, Value v) { entries_.push_back(MapEntry{std::move(key), std::move(v)}); }

void Map::Reserve(std::size_t n) { entries_.reserve(n); }

bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Number: return "json.Number";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
  }
  return "invalid";
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::Null: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String:
    case Kind::Number: return "string";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
  }
  return "invalid";
}

// ---- YAML ----

namespace {

using common::strings::Lower;

// Resolves a plain integer scalar: optional sign, then 0x/0o/0b prefixes or
// decimal digits.
bool ResolveInt(std::string_view s, Value& out) {
  bool neg = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) base = 16;
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) base = 8;
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) base = 2;
  if (base != 10) d.remove_prefix(2);
  if (d.empty()) return false;
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), u, base);
  if (ec != std::errc() || p != d.data() + d.size()) return false;
  if (neg) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
    out = Value(static_cast<std::int64_t>(0 - u));
  } else if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = Value(u);
  } else {
    out = Value(static_cast<std::int64_t>(u));
  }
  return true;
}

bool ResolveFloat(std::string_view s, Value& out) {
  std::string l = Lower(s);
  std::string_view v = l;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v == ".inf") {
    out = Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return true;
  }
  if (v == ".nan" && s.size() == 4) {
    out = Value(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  // A float needs a digit and a dot or an exponent; "1.2.3" and names fail.
  if (v.empty() || v.find_first_of("0123456789") == std::string_view::npos) return false;
  if (v.find_first_not_of("0123456789.e+-") != std::string_view::npos) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  out = Value(neg ? -d : d);
  return true;
}

Value ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  std::string l = Lower(s);
  if (l == "true") return Value(true);
  if (l == "false") return Value(false);
  Value v;
  if (ResolveInt(s, v)) return v;
  if (ResolveFloat(s, v)) return v;
  return Value(s);
}

Value ResolveScalar(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
  if (tag == "?") return ResolvePlain(s);
  // Other explicit tags: resolve as plain, falling back to the text.
  return ResolvePlain(s);
}

Value FromYAML(const YAML::Node& n);

void MergeInto(Map& target, const Value& source) {
  if (const Map* m = source.Get<Map>()) {
    for (const auto& e : *m)
      if (target.Find(e.key) == nullptr) target.Append(e.key, e.value);
  } else if (const List* l = source.Get<List>()) {
    for (const auto& item : *l) MergeInto(target, item);
  }
}

Value FromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return Value();
    case YAML::NodeType::Scalar: return ResolveScalar(n);
    case YAML::NodeType::Sequence: {
      List l;
      l.reserve(n.size());
      for (const auto& item : n) l.push_back(FromYAML(item));
      return Value(std::move(l));
    }
    case YAML::NodeType::Map: {
      Map m;
      m.Reserve(n.size());
      std::vector<Value> merges;
      for (const auto& kv : n) {
        const YAML::Node& k = kv.first;
        if (k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<") {
          merges.push_back(FromYAML(kv.second));
          continue;
        }
        std::string key = k.IsScalar() ? k.Scalar() : YAML::Dump(k);
        // A later duplicate key replaces the earlier value.
        if (Value* old = m.Find(key)) *old = FromYAML(kv.second);
        else m.Append(std::move(key), FromYAML(kv.second));
      }
      // Keys of the mapping itself win over merged ones.
      for (const auto& src : merges) MergeInto(m, src);
      return Value(std::move(m));
    }
  }
  return Value();
}

}  // namespace

Result<Value> ParseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsDefined() || root.IsNull()) return Value(Map{});
    return FromYAML(root);
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("yaml: {}", e.what())));
  }
}

// ---- JSON ----

namespace {

// Builds a Value straight from the parser's events, keeping key order and
// the text of every number.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool b) override { return Put(Value(b)); }
  bool number_integer(number_integer_t v) override { return Put(Value(Number{std::to_string(v)})); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Value(Number{std::to_string(v)})); }
  bool number_float(number_float_t, const string_t& s) override { return Put(Value(Number{s})); }
  bool string(string_t& s) override { return Put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{Value(Map{}), {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{Value(List{}), {}});
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value result;
  std::string error_;

 private:
  struct Frame {
    Value v;
    std::string key;
  };
  bool Put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (Map* m = f.v.Get<Map>()) {
      // Like a JSON object read into a map, a repeated key keeps the last value.
      if (Value* old = m->Find(f.key)) *old = std::move(v);
      else m->Append(std::move(f.key), std::move(v));
    } else {
      f.v.Get<List>()->push_back(std::move(v));
    }
    return true;
  }
  bool Close() {
    Value v = std::move(stack_.back().v);
    stack_.pop_back();
    return Put(std::move(v));
  }
  std::vector<Frame> stack_;
};

}  // namespace

Result<Value> ParseJSON(std::string_view text) {
  Builder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return Fail(Error(b.error_.empty() ? std::string("invalid JSON") : b.error_));
  return std::move(b.result);
}

nlohmann::ordered_json ToJSON(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return *v.Get<bool>();
    case Kind::Int: return *v.Get<std::int64_t>();
    case Kind::Uint: return *v.Get<std::uint64_t>();
    case Kind::Float: return *v.Get<double>();
    case Kind::String: return *v.Get<std::string>();
    case Kind::Number: {
      const std::string& t = v.Get<Number>()->text;
      Value n;
      if (ResolveInt(t, n)) return ToJSON(n);
      double d = 0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      return d;
    }
    case Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& item : *v.Get<List>()) out.push_back(ToJSON(item));
      return out;
    }
    case Kind::Map: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& e : *v.Get<Map>()) out[e.key] = ToJSON(e.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace zentra::common::value
