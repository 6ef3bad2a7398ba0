#pragma once
// The engine's one log. Every line becomes an Event handed to every
// subscriber (whatever the level) and, at or above the current level, is
// written to standard output as a key=value line.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.h"
#include "common/observable/observable.h"

namespace zentra::log {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

/// "debug", "info", "warning", "error", "silent"; "unknown" otherwise.
std::string_view String(LogLevel level);
/// Lower-cases the text and accepts exactly the five level texts.
Result<LogLevel> ParseLevel(std::string_view text);

struct Event {
  LogLevel level = LogLevel::Info;
  std::string payload;

  std::string_view Type() const { return String(level); }
  /// {"LogLevel": level text, "Payload": text}
  nlohmann::ordered_json ToJson() const;
};

LogLevel Level();
void SetLevel(LogLevel level);

namespace detail {
// The current level, read inline so that a line below it costs one compare
// and, with no subscriber either, no formatting.
extern std::atomic<int> g_level;
// Whether anyone subscribes to the log now.
bool Listened();
// A line for standard output alone (no subscriber): its text `f(args)` is
// formatted straight into the line written.
void WriteFormatted(LogLevel level, fmt::string_view f, fmt::format_args args);
}  // namespace detail

/// Whether a line of `level` reaches anyone now: standard output (at or above
/// the current level) or a subscriber (any level).
inline bool Wanted(LogLevel level) {
  return static_cast<int>(level) >= detail::g_level.load(std::memory_order_relaxed) || detail::Listened();
}

/// `text` with every control character written as an escape: "\\n", "\\r",
/// "\\t", else "\\x" and two hex digits.
std::string EscapeControls(std::string text);

/// Logs a text as it stands (never read as a format); subscribers get it with
/// its control characters escaped, so one record is always one line.
void Emit(LogLevel level, std::string text);

/// Formats and logs a line; formats nothing when the line would reach no one.
template <class... Args>
void Logln(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!Wanted(level)) return;
  if (detail::Listened()) return Emit(level, fmt::format(f, std::forward<Args>(args)...));
  detail::WriteFormatted(level, f, fmt::make_format_args(args...));
}
template <class... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  Logln(LogLevel::Debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  Logln(LogLevel::Info, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  Logln(LogLevel::Warning, f, std::forward<Args>(args)...);
}
template <class... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  Logln(LogLevel::Error, f, std::forward<Args>(args)...);
}
/// Logs at error level and ends the process with a non-zero status.
template <class... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> f, Args&&... args);

using Subscription = common::observable::SubscriptionPtr<Event>;

/// A new subscription: every event logged from now on, in order. A subscriber
/// that leaves more than `kSubscriberCap` events unread is dropped.
Subscription Subscribe();
void UnSubscribe(const Subscription& sub);
inline constexpr std::size_t kSubscriberCap = 65536;

/// The key=value line written to standard output for an event (with a line
/// feed), without colour.
std::string FormatLine(const Event& event, std::chrono::system_clock::time_point when);

/// Redirects standard-output lines (tests). Null restores standard output.
void SetOutputForTest(std::function<void(std::string_view)> sink);

[[noreturn]] void Exit(int status);

template <class... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> f, Args&&... args) {
  Emit(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
  Exit(1);
}

}  // namespace zentra::log
