#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "common/format/format.h"
#include "common/strings/strings.h"

namespace zentra::log {

namespace detail {
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
}  // namespace detail

namespace {

void OnSubscriberDropped(std::size_t count);

common::observable::Observable<Event>& Hub() {
  static common::observable::Observable<Event> hub(kSubscriberCap, OnSubscriberDropped);
  return hub;
}

std::mutex g_out_mu;
std::function<void(std::string_view)> g_sink;
std::atomic<bool> g_has_sink{false};

// One line in one write(2). The kernel keeps a write of up to PIPE_BUF bytes
// whole, so such lines are written side by side under a shared lock (no lock
// hand-offs between busy I/O threads); a longer line, which a pipe may split,
// is written alone.
std::shared_mutex g_write_mu;
void WriteStdout(std::string_view line) {
  std::shared_lock small(g_write_mu, std::defer_lock);
  std::unique_lock large(g_write_mu, std::defer_lock);
  if (line.size() <= PIPE_BUF)
    small.lock();
  else
    large.lock();
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool UseColour() {
  if (const char* force = std::getenv("CLICOLOR_FORCE")) return std::string_view(force) != "0";
  if (const char* c = std::getenv("CLICOLOR"); c != nullptr && std::string_view(c) == "0") return false;
  return isatty(STDOUT_FILENO) == 1;
}

// ASCII letters and digits and "-./@^+_": written without quotes. The
// engine keeps the "C" locale, where those are all std::isalnum accepts.
bool Bare(std::string_view v) {
  static constexpr auto kBare = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
    for (const char c : std::string_view("-./@^+_")) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (const unsigned char c : v) {
    if (!kBare[c]) return false;
  }
  return true;
}

// Bytes that a quoted value carries as they are (`AppendQuoted` escapes the
// others).
bool PlainInQuotes(std::string_view v) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 256; ++c) t[c] = c != 0x7f && c != '"' && c != '\\';
    return t;
  }();
  for (const unsigned char c : v) {
    if (!kPlain[c]) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  if (Bare(v)) {
    out += v;
  } else {
    common::format::AppendQuoted(out, v);
  }
}

std::string_view Colour(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "\x1b[37m";
    case LogLevel::Warning: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
    default: return "\x1b[36m";
  }
}

// The line up to its message: "time=... level=... msg=", into a string or
// a format buffer. The time text always holds a ':' and nothing to escape:
// it is written quoted as it stands, as `AppendValue` would write it.
template <class Out>
void BeginLine(Out& out, LogLevel level, std::chrono::system_clock::time_point when) {
  auto put = [&](std::string_view s) { out.append(s.data(), s.data() + s.size()); };
  put("time=\"");
  put(common::format::TimeText(when, false, true).View());
  put("\" level=");
  put(String(level));
  put(" msg=");
}

// Writes a finished line to the test sink or standard output.
void Output(LogLevel level, std::string_view line) {
  static const bool colour = UseColour();
  if (g_has_sink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_out_mu);
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
  if (colour) {
    std::string coloured(line);
    const std::string key = "level=";
    if (auto at = coloured.find(" level="); at != std::string::npos) {
      const auto start = at + 1 + key.size();
      const auto end = coloured.find(' ', start);
      coloured.insert(end, "\x1b[0m");
      coloured.insert(start, Colour(level));
    }
    WriteStdout(coloured);
    return;
  }
  WriteStdout(line);
}

void WriteOut(const Event& e) { Output(e.level, FormatLine(e, std::chrono::system_clock::now())); }

void OnSubscriberDropped(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    Emit(LogLevel::Error, fmt::format("log subscriber dropped: it left {} events unread", kSubscriberCap));
}

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "unknown";
}

Result<LogLevel> ParseLevel(std::string_view text) {
  const std::string lower = common::strings::Lower(text);
  for (int i = 0; i <= static_cast<int>(LogLevel::Silent); ++i) {
    if (String(static_cast<LogLevel>(i)) == lower) return static_cast<LogLevel>(i);
  }
  return Fail(Error("invalid log-level"));
}

nlohmann::ordered_json Event::ToJson() const {
  return nlohmann::ordered_json{{"LogLevel", std::string(Type())}, {"Payload", payload}};
}

LogLevel Level() { return static_cast<LogLevel>(detail::g_level.load(std::memory_order_relaxed)); }
void SetLevel(LogLevel level) { detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

std::string EscapeControls(std::string text) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  auto first = std::find_if(text.begin(), text.end(), [&](char c) { return control(static_cast<unsigned char>(c)); });
  if (first == text.end()) return text;
  std::string out(text.begin(), first);
  out.reserve(text.size() + 8);
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto it = first; it != text.end(); ++it) {
    const auto c = static_cast<unsigned char>(*it);
    if (!control(c)) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

void Emit(LogLevel level, std::string text) {
  // Subscribe counts a subscription before it returns, so none is missed.
  const bool written = static_cast<int>(level) >= static_cast<int>(Level());
  if (Hub().Count() != 0) {
    // A record is one line whatever its message quotes (names, hosts and
    // errors from a subscription or a peer): the app joins records with line
    // feeds. The standard-output line quotes the text itself, so the text is
    // copied only when that line is written too.
    Event e{level, written ? EscapeControls(text) : EscapeControls(std::move(text))};
    Hub().Publish(e);
  }
  if (written) WriteOut(Event{level, std::move(text)});
}

Subscription Subscribe() { return *Hub().Subscribe(); }

void UnSubscribe(const Subscription& sub) { Hub().UnSubscribe(sub); }

namespace detail {
bool Listened() { return Hub().Count() != 0; }

void WriteFormatted(LogLevel level, fmt::string_view f, fmt::format_args args) {
  if (static_cast<int>(level) < static_cast<int>(Level())) return;
  fmt::memory_buffer line;
  BeginLine(line, level, std::chrono::system_clock::now());
  // The message goes in behind an opening quote, which a bare one does not
  // keep; one with bytes to escape is quoted afresh.
  line.push_back('"');
  const std::size_t at = line.size();
  fmt::vformat_to(fmt::appender(line), f, args);
  const std::string_view message(line.data() + at, line.size() - at);
  if (Bare(message)) {
    std::memmove(line.data() + at - 1, line.data() + at, message.size());
    line.resize(line.size() - 1);
  } else if (PlainInQuotes(message)) {
    line.push_back('"');
  } else {
    std::string quoted;
    common::format::AppendQuoted(quoted, message);
    line.resize(at - 1);
    line.append(quoted.data(), quoted.data() + quoted.size());
  }
  line.push_back('\n');
  Output(level, std::string_view(line.data(), line.size()));
}
}  // namespace detail

std::string FormatLine(const Event& e, std::chrono::system_clock::time_point when) {
  std::string line;
  line.reserve(64 + e.payload.size());  // the time and level parts take under 64 bytes
  BeginLine(line, e.level, when);
  AppendValue(line, e.payload);
  line += '\n';
  return line;
}

void SetOutputForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_out_mu);
  g_sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace zentra::log
