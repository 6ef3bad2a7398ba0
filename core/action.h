#pragma once
// The records of the app-to-engine protocol: one JSON object per line.
//
// The records hold their JSON out of line, so that the link and the code that
// only passes records along need no more than the JSON library's forward
// declarations.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/format/json_writer.h"

namespace core {

/// App to engine: {"id", "method", "data"}.
struct Action {
  std::string id;
  std::string method;
  /// The data as read (null when absent).
  const nlohmann::json& data() const;
  void set_data(nlohmann::json data);

 private:
  std::shared_ptr<const nlohmann::json> data_;
};

/// Engine to app: a reply, or the envelope of a pushed record.
struct ActionResult {
  ActionResult(std::string id, std::string method, const nlohmann::ordered_json& data, int code = 0);

  std::string id;
  std::string method;
  /// The data as compact JSON text.
  std::string data;
  int code = 0;

  /// The record as one compact JSON line, newline included.
  std::string Line() const;
};

/// Reads one line. None when the line must end the session: not JSON, not an
/// object (null aside, which reads as an empty action), or "id"/"method" not
/// texts.
std::optional<Action> DecodeAction(std::string_view line);

/// A pushed record: method "message", empty id, data {"type", "data"}.
ActionResult Message(std::string_view type, nlohmann::ordered_json data);
/// The line of `Message` (type, data) for data already written as compact
/// JSON text, which goes in as it stands.
std::string MessageLine(std::string_view type, std::string_view data_json);
/// The same line with the data written by `write_data`, in one text.
std::string MessageLine(std::string_view type, const std::function<void(zentra::common::format::JsonWriter&)>& write_data);

inline constexpr std::string_view kMessageLog = "log";
inline constexpr std::string_view kMessageDelay = "delay";
inline constexpr std::string_view kMessageRequest = "request";
inline constexpr std::string_view kMessageLoaded = "loaded";

}  // namespace core
