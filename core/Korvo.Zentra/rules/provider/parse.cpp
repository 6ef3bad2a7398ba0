#include "rules/provider/parse.h"

#include <zstd.h>

#include <string>

#include <yaml-cpp/yaml.h>

#include "common/strings/strings.h"

namespace zentra::rules::provider {
namespace {

using ::zentra::common::strings::Trim;

// The first element of the "payload" list, else of the "rules" list; none
// when the document does not decode or both are empty.
struct Decoded {
  bool ok = false;
  bool any = false;  // a list had an element
  bool syntax = false;  // the text is no YAML at all
  std::string entry;
  std::string why;  // when not ok: what is wrong
  int column = 0;   // where in the last line, when the reader says
};

// The YAML reader recurses into flow collections; a line nested deeper than
// any rule needs is refused before it is handed over.
constexpr int kMaxFlowDepth = 32;
bool TooDeep(std::string_view doc) {
  int depth = 0;
  for (char c : doc) {
    if (c == '[' || c == '{') {
      if (++depth > kMaxFlowDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// `items`: when not 0, how many elements the list must have (an item line
// and the sentinel after it); fewer mean the item ran on past its line.
Decoded DecodeRulePayload(const std::string& doc, std::size_t items = 0) {
  Decoded out;
  if (TooDeep(doc)) {
    out.why = "nested too deep";
    return out;
  }
  try {
    YAML::Node root = YAML::Load(doc);
    if (!root.IsMap()) {
      out.ok = root.IsNull();
      out.why = "not a map";
      return out;
    }
    for (const char* key : {"payload", "rules"}) {
      YAML::Node list = root[key];
      if (!list || list.IsNull()) continue;
      if (!list.IsSequence()) {
        out.why = fmt::format("`{}` is not a list", key);
        return out;
      }
      if (list.size() == 0) continue;
      if (items != 0 && list.size() != items) {
        // A quoted text left open swallows the lines after it: the reader
        // takes that in silence, but an item must fit on its own line.
        out.syntax = true;
        out.why = "the item runs on past its line";
        return out;
      }
      if (!out.any) {
        const YAML::Node& first = list[0];
        if (!first.IsScalar() && !first.IsNull()) {
          out.why = "the item is not a text";
          return out;
        }
        out.entry = first.IsNull() ? std::string() : first.Scalar();
        out.any = true;
      }
    }
    out.ok = true;
  } catch (const YAML::Exception& e) {
    out.ok = false;
    out.syntax = true;
    out.why = e.msg;
    // The item is the document's last line: the column is in that line.
    if (!e.mark.is_null()) out.column = e.mark.column + 1;
  }
  return out;
}

// The failing line as the error shows it: trimmed, and cut where a long one
// would drown the message.
std::string Shown(std::string_view line) {
  constexpr std::size_t kMaxShown = 64;
  std::string_view t = Trim(line);
  if (t.size() <= kMaxShown) return std::string(t);
  return std::string(t.substr(0, kMaxShown)) + "...";
}

// Plain item lines ("  - example.com") are taken as written without a YAML
// decode: a plain scalar made only of characters that YAML gives no meaning
// there. Anything else goes through the decoder.
bool PlainItem(std::string_view line, std::string& entry) {
  std::string_view t = Trim(line);
  if (!t.starts_with("- ")) return false;
  t = Trim(t.substr(2));
  if (t.empty()) return false;
  constexpr std::string_view kLeading = "-?:,[]{}#&*!|>'\"%@`~";
  if (kLeading.find(t.front()) != std::string_view::npos) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '#' || c == '\t' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"' || c == '\'') return false;
    if (c == ':' && (i + 1 == t.size() || t[i + 1] == ' ')) return false;
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  // Words YAML reads as null.
  if (t == "null" || t == "Null" || t == "NULL") return false;
  entry.assign(t);
  return true;
}

// The most bytes of a document without a header line that are decoded whole
// to tell why it has none; a larger one is refused unread.
constexpr std::size_t kMaxWholeDocument = std::size_t{1} << 20;

// A YAML document in which no line served as the list's header: one whose
// list is written in flow style ("payload: [a, b]") is read whole; a
// document that does not parse, whose list is no list, or that has none is
// an error, so that a broken download never passes for an empty set.
Result<std::vector<std::string>> WholeDocument(std::string_view doc) {
  const Error none("file must have a `payload` field");
  if (doc.size() > kMaxWholeDocument || TooDeep(doc)) return Fail(none);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(doc));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Errorf("invalid yaml: {}", e.msg));
    return Fail(Errorf("invalid yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  if (!root.IsMap()) return Fail(none);
  for (const char* key : {"payload", "rules"}) {
    YAML::Node list = root[key];
    if (!list || list.IsNull()) continue;
    if (!list.IsSequence()) return Fail(Errorf("`{}` is not a list", key));
    std::vector<std::string> entries;
    entries.reserve(list.size());
    for (const auto& item : list)
      if (item.IsScalar() && !item.Scalar().empty()) entries.push_back(item.Scalar());
    return entries;
  }
  return Fail(none);
}

}  // namespace

Result<std::string> DecompressBounded(std::string_view in, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return Fail(Error("zstd: out of memory"));
  std::string out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::size_t last = 1;
  while (input.pos < input.size || last != 0) {
    if (out.size() >= limit) return Fail(Error("decompressed rule set is too large"));
    std::size_t have = out.size();
    std::size_t room = std::min<std::size_t>(std::max<std::size_t>(have, 1 << 16), limit - have);
    out.resize(have + room);
    ZSTD_outBuffer output{out.data() + have, room, 0};
    last = ZSTD_decompressStream(ds.get(), &output, &input);
    out.resize(have + output.pos);
    if (ZSTD_isError(last)) return Fail(Errorf("zstd: {}", ZSTD_getErrorName(last)));
    if (input.pos == input.size && output.pos < room && last != 0) {
      // The input ended inside a frame.
      return Fail(Error("unexpected EOF"));
    }
  }
  return out;
}

std::pair<StrategyPtr, Result<void>> RulesVktParse(std::string_view bytes, StrategyPtr strategy) {
  auto fail = [&](Error e) { return std::pair<StrategyPtr, Result<void>>{strategy, Fail(std::move(e))}; };
  if (!strategy->SupportsVkt()) return fail(Error("invalid format"));
  auto data = DecompressBounded(bytes);
  if (!data) return fail(data.error());
  ::zentra::common::bytes::Reader r(*data);
  auto magic = r.Bytes(kVktMagic.size());
  if (!magic) return fail(magic.error());
  if (std::string_view(reinterpret_cast<const char*>(magic->data()), magic->size()) != kVktMagic)
    return fail(Error("invalid VktMagic bytes"));
  auto behavior = r.U8();
  if (!behavior) return fail(behavior.error());
  if (*behavior != constant::provider::Byte(strategy->Behavior())) return fail(Error("invalid behavior"));
  auto count = r.I64BE();
  if (!count) return fail(count.error());
  auto extra = r.I64BE();
  if (!extra) return fail(extra.error());
  if (*extra < 0) return fail(Error("length is invalid"));
  if (*extra > 0) {
    if (static_cast<std::uint64_t>(*extra) > r.Remaining()) return fail(Error("length is invalid"));
    if (auto s = r.Skip(static_cast<std::size_t>(*extra)); !s) return fail(s.error());
  }
  return {strategy, strategy->FromVkt(r, *count)};
}

Result<StrategyPtr> RulesParse(std::string_view bytes, StrategyPtr strategy, RuleFormat format) {
  strategy->Reset();
  if (format == RuleFormat::VktRule) {
    auto [s, r] = RulesVktParse(bytes, std::move(strategy));
    if (!r) return Fail(r.error());
    return s;
  }
  if (format != RuleFormat::YamlRule && format != RuleFormat::TextRule) {
    if (!bytes.empty()) return Fail(Error("invalid format"));
  }
  const std::string_view whole = bytes;
  bool content = false;  // a line that is neither blank nor a comment came
  std::string buffer;
  std::size_t header = 0;  // length of the header line in `buffer`; 0 while unknown
  bool plain_header = false;  // the header is a bare "payload:" or "rules:"
  std::string entry;
  // Item lines under the header: one that decodes is enough for the document
  // to stand, failing ones beside it are skipped; when none decodes, the
  // document is broken (a download cut inside a quoted item, say), not an
  // empty set.
  bool item_decoded = false;
  std::string first_failure;
  std::size_t line_no = 0;
  while (!bytes.empty()) {
    ++line_no;
    std::string_view line;
    auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (format == RuleFormat::YamlRule && header == 0) {
        auto entries = WholeDocument(whole);
        if (!entries) return Fail(Error("file must have a `payload` field"));
        for (const auto& e : *entries) strategy->Insert(e);
        strategy->FinishInsert();
        return strategy;
      }
      line = bytes;
      bytes = {};
    } else {
      line = bytes.substr(0, lf + 1);
      bytes.remove_prefix(lf + 1);
    }
    if (format == RuleFormat::TextRule) {
      std::string_view t = Trim(line);
      if (t.empty() || t.starts_with('#') || t.starts_with("//")) continue;
      strategy->Insert(std::string(t));
      continue;
    }
    std::string_view t = Trim(line);
    if (t.empty() || t.starts_with('#')) continue;
    content = true;
    if (header == 0) {
      buffer.assign(line);
      buffer += "  - ''";
      Decoded d = DecodeRulePayload(buffer);
      if (d.ok && d.any) {
        buffer.assign(line);
        header = line.size();
        std::string_view h = ::zentra::common::strings::TrimRight(line);
        plain_header = h == "payload:" || h == "rules:";
      } else {
        buffer.clear();
      }
      continue;
    }
    if (plain_header && PlainItem(line, entry)) {
      item_decoded = true;
      strategy->Insert(entry);
      continue;
    }
    buffer.resize(header);
    buffer.append(line);
    // An item line is followed by a sentinel item of its indentation, which
    // must stay an element of its own: an item that swallows it is broken.
    const bool item = t.starts_with("- ") || t == "-";
    if (item) {
      if (!line.ends_with('\n')) buffer += '\n';
      buffer.append(line.substr(0, line.find_first_not_of(" \t")));
      buffer += "- ''";
    }
    Decoded d = DecodeRulePayload(buffer, item ? 2 : 0);
    buffer.resize(header);
    // An item line that is no YAML at all is skipped, unless it is the last
    // one and has no line end: then the document was cut short.
    if (d.syntax && bytes.empty() && !line.ends_with('\n')) return Fail(Error("invalid yaml: the last line is cut short"));
    if (!d.ok) {
      if (first_failure.empty())
        first_failure = d.column > 0 ? fmt::format("invalid yaml: line {}, column {}: {}: {}", line_no, d.column,
                                                   d.why, Shown(line))
                                     : fmt::format("invalid yaml: line {}: {}: {}", line_no, d.why, Shown(line));
      continue;
    }
    item_decoded = true;
    if (d.any && !d.entry.empty()) strategy->Insert(d.entry);
  }
  if (!item_decoded && !first_failure.empty()) return Fail(Error(first_failure));
  if (format == RuleFormat::YamlRule && header == 0 && content) {
    auto entries = WholeDocument(whole);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) strategy->Insert(e);
  }
  strategy->FinishInsert();
  return strategy;
}

}  // namespace zentra::rules::provider
