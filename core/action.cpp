#include "core/action.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/format/json_writer.h"
#include "common/value/value.h"

namespace core {
namespace {

// A text of printable ASCII quoted as the library's dump quotes it: only '"'
// and '\\' take a backslash. Replies carry whole documents as text (the
// connection list runs to megabytes), which the library escapes byte by byte.
std::optional<std::string> QuotePrintable(const std::string& s) {
  // Both passes run without branches on the bytes, so they take a few
  // milliseconds for megabytes.
  bool other = false;
  std::size_t escapes = 0;
  for (const unsigned char c : s) {
    other |= (c < 0x20) | (c >= 0x80);
    escapes += (c == '"') | (c == '\\');
  }
  if (other) return std::nullopt;
  std::string out(s.size() + escapes + 2, '"');
  char* o = out.data() + 1;
  for (const char c : s) {
    *o = '\\';
    o += (c == '"') | (c == '\\');
    *o++ = c;
  }
  return out;
}

std::string Compact(const nlohmann::ordered_json& j) {
  if (j.is_string()) {
    if (auto quoted = QuotePrintable(j.get_ref<const std::string&>())) return std::move(*quoted);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const nlohmann::json& Action::data() const {
  static const nlohmann::json* const kNull = new nlohmann::json();
  return data_ ? *data_ : *kNull;
}

void Action::set_data(nlohmann::json data) { data_ = std::make_shared<const nlohmann::json>(std::move(data)); }

ActionResult::ActionResult(std::string id, std::string method, const nlohmann::ordered_json& data, int code)
    : id(std::move(id)), method(std::move(method)), data(Compact(data)), code(code) {}

std::string ActionResult::Line() const {
  // The compact form of {"id", "method", "data", "code"}, the data written once.
  const std::string id_text = Compact(id), method_text = Compact(method);
  std::string line;
  // Sized once: the data can run to megabytes, and growing would copy it.
  line.reserve(data.size() + id_text.size() + method_text.size() + 48);
  line += "{\"id\":";
  line += id_text;
  line += ",\"method\":";
  line += method_text;
  line += ",\"data\":";
  line += data;
  line += ",\"code\":";
  line += std::to_string(code);
  line += "}\n";
  return line;
}

std::optional<Action> DecodeAction(std::string_view line) {
  // Handlers walk the data recursively: nesting is bounded before parsing.
  if (!zentra::common::value::JSONDepthWithin(line)) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return Action{};
  if (!j.is_object()) return std::nullopt;
  Action a;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    a.id = it->get<std::string>();
  }
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    a.method = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) a.set_data(std::move(*it));
  return a;
}

std::string MessageLine(std::string_view type, std::string_view data_json) {
  // Sized once: a connection's record is most of the line.
  constexpr std::string_view kHead = R"({"id":"","method":"message","data":{"type":)", kData = R"(,"data":)",
                             kEnd = "},\"code\":0}\n";
  zentra::common::format::JsonWriter quoted;
  quoted.String(type);
  std::string line;
  line.reserve(kHead.size() + quoted.Text().size() + kData.size() + data_json.size() + kEnd.size());
  line += kHead;
  line += quoted.Text();
  line += kData;
  line += data_json;
  line += kEnd;
  return line;
}

std::string MessageLine(std::string_view type, const std::function<void(zentra::common::format::JsonWriter&)>& write_data) {
  zentra::common::format::JsonWriter w;
  w.Reserve(1024 + 128);  // a connection's record (about 700 bytes) and the message around it: no regrowth
  w.BeginObject().Field("id", "").Field("method", "message").PlainKey("data").BeginObject().Field("type", type);
  w.PlainKey("data");
  write_data(w);
  w.EndObject().PlainKey("code").Int(0).EndObject();
  auto line = w.Take();
  line += '\n';
  return line;
}

ActionResult Message(std::string_view type, nlohmann::ordered_json data) {
  nlohmann::ordered_json m;
  m["type"] = type;
  m["data"] = std::move(data);
  return ActionResult{"", "message", std::move(m), 0};
}

}  // namespace core
