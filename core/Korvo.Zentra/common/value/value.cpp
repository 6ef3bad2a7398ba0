#include "common/value/value.h"
#include "common/strings/strings.h"
#include "common/strings/utf8.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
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

Map::Map(std::vector<MapEntry> entries) : entries_(std::move(entries)) {}

void Map::Append(std::string key, Value v) { entries_.push_back(MapEntry{std::move(key), std::move(v)}); }

void Map::Reserve(std::size_t n) { entries_.reserve(n); }

bool operator==(const Map& a, const Map& b) { return a.entries_ == b.entries_; }

Value::~Value() {
  if (const List* l = Get<List>(); l && !l->empty()) ReleaseNested();
  else if (const Map* m = Get<Map>(); m && !m->empty()) ReleaseNested();
}

// Moves every nested list and map out onto a work list and empties them one
// by one, so that destroying a deep value never recurses more than one level.
void Value::ReleaseNested() noexcept {
  std::vector<Value> pending;
  auto take = [&pending](Value& v) {
    auto keep = [](const Value& c) {
      const List* l = c.Get<List>();
      const Map* m = c.Get<Map>();
      return (l && !l->empty()) || (m && !m->empty());
    };
    if (List* l = v.Get<List>()) {
      for (auto& item : *l)
        if (keep(item)) pending.push_back(std::move(item));
      l->clear();
    } else if (Map* m = v.Get<Map>()) {
      for (auto& e : *m)
        if (keep(e.value)) pending.push_back(std::move(e.value));
      *m = Map();
    }
  };
  take(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    take(v);
  }
}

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


// Builds values of a map while it is read: later duplicates replace earlier
// values in place, and lookups go through an index once the map is large, so
// reading n keys costs O(n).
class MapBuilder {
 public:
  std::optional<std::size_t> FindIndex(const std::string& key) const {
    if (index_.empty()) {
      for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == key) return i;
      return std::nullopt;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  Value* Find(const std::string& key) {
    auto i = FindIndex(key);
    return i ? &entries_[*i].value : nullptr;
  }
  // The entry's index.
  std::size_t Set(std::string key, Value v) {
    if (auto i = FindIndex(key)) {
      entries_[*i].value = std::move(v);
      return *i;
    }
    Append(std::move(key), std::move(v));
    return entries_.size() - 1;
  }
  // The new entry's index, or none when the key was there.
  std::optional<std::size_t> SetIfAbsent(const std::string& key, const Value& v) {
    if (Find(key) != nullptr) return std::nullopt;
    Append(key, v);
    return entries_.size() - 1;
  }
  Value& At(std::size_t i) { return entries_[i].value; }
  Map Take() {
    index_.clear();
    return Map(std::move(entries_));
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  void Append(std::string key, Value v) {
    entries_.push_back(MapEntry{std::move(key), std::move(v)});
    if (!index_.empty()) {
      index_.emplace(entries_.back().key, entries_.size() - 1);
    } else if (entries_.size() == kIndexFrom) {
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
    }
  }
  std::vector<MapEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct YAMLLimit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string At(const YAML::Mark& m) { return fmt::format("line {}, column {}", m.line + 1, m.column + 1); }

// The text YAML::Dump gives a key that is not a scalar.
void EmitKey(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out << YAML::Null; break;
    case Kind::Bool: out << *v.Get<bool>(); break;
    case Kind::Int: out << *v.Get<std::int64_t>(); break;
    case Kind::Uint: out << *v.Get<std::uint64_t>(); break;
    case Kind::Float: out << *v.Get<double>(); break;
    case Kind::String: out << *v.Get<std::string>(); break;
    case Kind::Number: out << v.Get<Number>()->text; break;
    case Kind::List:
      out << YAML::BeginSeq;
      for (const auto& item : *v.Get<List>()) EmitKey(out, item);
      out << YAML::EndSeq;
      break;
    case Kind::Map:
      out << YAML::BeginMap;
      for (const auto& e : *v.Get<Map>()) out << YAML::Key << e.key << YAML::Value, EmitKey(out, e.value);
      out << YAML::EndMap;
      break;
  }
}

// Builds a value straight from the parser's events with an explicit stack.
// An alias copies the finished value of its anchor; an alias to an anchor
// still open (a node containing the alias) is a self-reference and fails.
class YAMLBuilder : public YAML::EventHandler {
 public:
  explicit YAMLBuilder(ScalarTexts* texts = nullptr) : texts_(texts) {}
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnAnchor(const YAML::Mark&, const std::string& name) override { pending_anchor_name_ = name; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Finish(mark, anchor, Value(), "~", 1);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    Count(mark, 0, text.size());
    // Every scalar and key of a document is made valid UTF-8 where it is
    // read: a name is then the same text wherever it is shown or chosen.
    if (!strings::IsValidUTF8(text)) {
      const std::string valid = strings::ValidUTF8(text);
      Finish(mark, anchor, ResolveScalar(tag, valid), valid, 1, false);
      return;
    }
    Finish(mark, anchor, ResolveScalar(tag, text), text, 1, tag == "?" && text == "<<");
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end() || !it->second.done)
      throw YAMLLimit(fmt::format("{}: alias *{} refers to a node that contains it", At(mark),
                                  it == anchors_.end() ? std::string() : it->second.name));
    const Anchored& a = it->second;
    Count(mark, a.nodes, a.bytes);
    Value copy = a.value;
    CopyTexts(a.value, copy);
    Finish(mark, 0, std::move(copy), a.raw, a.nodes);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override { Close(); }

  std::optional<Value> result;

 private:
  struct Anchored {
    std::string name;
    bool done = false;
    Value value;
    std::string raw;  // the scalar's own text, for use as a key
    std::size_t nodes = 0, bytes = 0;
  };
  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    List list;
    MapBuilder map;
    bool have_key = false;
    bool merge_key = false;
    std::string key;
    std::vector<Value> merges;
    std::size_t nodes = 1, bytes = 0;
    // Scalars read as a bool or a number among the children: (index, text).
    std::vector<std::pair<std::size_t, std::string>> texts;
  };

  static bool ReadAsNonText(const Value& v) {
    const Kind k = v.kind();
    return k == Kind::Bool || k == Kind::Int || k == Kind::Uint || k == Kind::Float;
  }

  // Notes for the scalars of `dst`, a copy of `src`, the texts noted for
  // those of `src`.
  void CopyTexts(const Value& src, const Value& dst) {
    if (texts_ == nullptr) return;
    if (const List* sl = src.Get<List>()) {
      const List* dl = dst.Get<List>();
      for (std::size_t i = 0; i < sl->size() && i < dl->size(); ++i) CopyTexts((*sl)[i], (*dl)[i]);
    } else if (const Map* sm = src.Get<Map>()) {
      const Map* dm = dst.Get<Map>();
      for (auto s = sm->begin(), d = dm->begin(); s != sm->end() && d != dm->end(); ++s, ++d)
        CopyTexts(s->value, d->value);
    } else if (ReadAsNonText(src)) {
      if (auto it = texts_->find(&src); it != texts_->end()) {
        std::string text = it->second;
        (*texts_)[&dst] = std::move(text);
      }
    }
  }

  static Value ResolveScalar(const std::string& tag, const std::string& s) {
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(s);
    // Plain scalars and other explicit tags resolve as plain, falling back to the text.
    return ResolvePlain(s);
  }

  // Alias copies are bounded in nodes, all text in bytes.
  void Count(const YAML::Mark& mark, std::size_t copied_nodes, std::size_t bytes) {
    copied_nodes_ += copied_nodes;
    bytes_ += bytes;
    if (copied_nodes_ > kMaxAliasNodes)
      throw YAMLLimit(fmt::format("{}: aliases expand the document beyond {} nodes", At(mark), kMaxAliasNodes));
    if (bytes_ > kMaxExpandedBytes)
      throw YAMLLimit(fmt::format("{}: the document expands beyond {} bytes", At(mark), kMaxExpandedBytes));
  }

  void Register(YAML::anchor_t anchor) {
    if (anchor == 0) return;
    Anchored& a = anchors_[anchor];
    a = Anchored{};
    a.name = std::move(pending_anchor_name_);
    pending_anchor_name_.clear();
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool is_map) {
    if (stack_.size() >= kMaxDepth)
      throw YAMLLimit(fmt::format("{}: nesting deeper than {} levels", At(mark), kMaxDepth));
    Register(anchor);
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    f.mark = mark;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (f.is_map) {
      // Keys of the mapping itself win over merged ones.
      for (const auto& src : f.merges) MergeInto(f, src);
      v = Value(f.map.Take());
    } else {
      v = Value(std::move(f.list));
    }
    // The children stay where they are now: their texts can be noted.
    if (texts_ != nullptr) {
      for (auto& [i, text] : f.texts) {
        const Value* child = f.is_map ? &(v.Get<Map>()->begin() + static_cast<std::ptrdiff_t>(i))->value
                                      : &(*v.Get<List>())[i];
        if (ReadAsNonText(*child)) (*texts_)[child] = std::move(text);
      }
    }
    Deliver(f.mark, f.anchor, std::move(v), std::string(), f.nodes, f.bytes, false, true);
  }

  void Finish(const YAML::Mark& mark, YAML::anchor_t anchor, Value v, const std::string& raw, std::size_t nodes,
              bool merge_key = false) {
    if (anchor != 0) Register(anchor);
    Deliver(mark, anchor, std::move(v), raw, nodes, raw.size(), merge_key, false);
  }

  void MergeInto(Frame& target, const Value& source) {
    auto merge = [&](const Map& m) {
      for (const auto& e : m) {
        auto i = target.map.SetIfAbsent(e.key, e.value);
        if (!i || texts_ == nullptr) continue;
        if (ReadAsNonText(e.value)) {
          if (auto it = texts_->find(&e.value); it != texts_->end()) target.texts.emplace_back(*i, it->second);
        } else {
          CopyTexts(e.value, target.map.At(*i));
        }
      }
    };
    if (const Map* m = source.Get<Map>()) {
      merge(*m);
    } else if (const List* l = source.Get<List>()) {
      for (const auto& item : *l)
        if (const Map* m = item.Get<Map>()) merge(*m);
    }
  }

  void Deliver(const YAML::Mark& mark, YAML::anchor_t anchor, Value v, const std::string& raw, std::size_t nodes,
               std::size_t bytes, bool merge_key, bool container) {
    if (anchor != 0) {
      Anchored& a = anchors_[anchor];
      a.done = true;
      a.value = v;
      CopyTexts(v, a.value);
      a.raw = container ? std::string() : raw;
      a.nodes = nodes;
      a.bytes = bytes;
    }
    if (stack_.empty()) {
      result = std::move(v);
      return;
    }
    Frame& p = stack_.back();
    p.nodes += nodes;
    p.bytes += bytes;
    const bool noteText = texts_ != nullptr && !container && ReadAsNonText(v);
    if (!p.is_map) {
      if (noteText) p.texts.emplace_back(p.list.size(), raw);
      p.list.push_back(std::move(v));
      return;
    }
    if (!p.have_key) {
      p.have_key = true;
      p.merge_key = merge_key;
      if (!container && v.kind() != Kind::List && v.kind() != Kind::Map) {
        p.key = raw;
      } else {
        // A list or map as a key becomes its YAML text, larger than what it
        // holds (quotes, escapes, punctuation); a key nested in such a key is
        // escaped again at every level. So the text counts toward the
        // expansion bound, its most (four bytes a byte, eight a node) before
        // it is made, and into its parent's size.
        Count(mark, 0, 4 * bytes + 8 * nodes + 16);
        YAML::Emitter out;
        EmitKey(out, v);
        p.key = out.c_str();
        p.bytes += p.key.size();
      }
      return;
    }
    p.have_key = false;
    if (p.merge_key) {
      p.merges.push_back(std::move(v));
      return;
    }
    // A later duplicate key replaces the earlier value.
    const std::size_t at = p.map.Set(std::move(p.key), std::move(v));
    if (noteText) p.texts.emplace_back(at, raw);
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::string pending_anchor_name_;
  std::size_t copied_nodes_ = 0, bytes_ = 0;
  // Where scalars read as a bool or a number get their texts noted; none:
  // not noted. An entry may outlive its value (a replaced key, a merged or
  // anchored copy): every such scalar of the finished document is noted after
  // it took its place, so what its address shows is its own text.
  ScalarTexts* texts_ = nullptr;
};

}  // namespace

namespace {

Result<Value> ReadYAML(std::string_view text, ScalarTexts* texts) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    YAMLBuilder b(texts);
    if (!parser.HandleNextDocument(b) || !b.result || b.result->IsNull()) return Value(Map{});
    return std::move(*b.result);
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("yaml: {}", e.what())));
  } catch (const YAMLLimit& e) {
    return Fail(Error(fmt::format("yaml: {}", e.what())));
  }
}

}  // namespace

Result<Value> ParseYAML(std::string_view text) { return ReadYAML(text, nullptr); }

Result<Value> ParseYAML(std::string_view text, ScalarTexts& texts) { return ReadYAML(text, &texts); }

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
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value result;
  std::string error_;

 private:
  struct Frame {
    bool is_map = false;
    List list;
    MapBuilder map;
    std::string key;
  };
  bool Open(bool is_map) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    stack_.emplace_back().is_map = is_map;
    return true;
  }
  bool Put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    // Like a JSON object read into a map, a repeated key keeps the last value.
    if (f.is_map) f.map.Set(std::move(f.key), std::move(v));
    else f.list.push_back(std::move(v));
    return true;
  }
  bool Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return Put(f.is_map ? Value(f.map.Take()) : Value(std::move(f.list)));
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

bool JSONDepthWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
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

void MakeValidUTF8(Value& v) {
  std::vector<Value*> work{&v};
  while (!work.empty()) {
    Value* at = work.back();
    work.pop_back();
    if (auto* s = at->Get<std::string>()) {
      strings::MakeValidUTF8(*s);
    } else if (auto* l = at->Get<List>()) {
      for (auto& item : *l) work.push_back(&item);
    } else if (auto* m = at->Get<Map>()) {
      for (auto& e : *m) {
        strings::MakeValidUTF8(e.key);
        work.push_back(&e.value);
      }
    }
  }
}

}  // namespace zentra::common::value
