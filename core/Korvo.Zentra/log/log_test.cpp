#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

// Counts how often a log line formats it.
struct Counted {
  int* formatted;
};
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace zentra::log {
namespace {

struct CapturedOutput {
  CapturedOutput() {
    SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~CapturedOutput() {
    SetOutputForTest(nullptr);
    SetLevel(LogLevel::Info);
  }
  std::vector<std::string> lines;
};

TEST(Log, LevelFiltersOutputButNotSubscribers) {
  CapturedOutput out;
  auto sub = Subscribe();
  SetLevel(LogLevel::Warning);
  Infoln("hidden {}", 1);
  Warnln("shown {}", 2);
  SetLevel(LogLevel::Silent);
  Errorln("silent");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find(" level=warning msg=\"shown 2\"\n"), std::string::npos);
  EXPECT_EQ(sub->TryNext().value().payload, "hidden 1");  // published before the call returned
  EXPECT_EQ(sub->TryNext().value().payload, "shown 2");
  EXPECT_EQ(sub->TryNext().value().level, LogLevel::Error);
  UnSubscribe(sub);
}

// A line below the level is wanted only while someone subscribes.
TEST(Log, WantedWhileShownOrSubscribed) {
  CapturedOutput out;
  SetLevel(LogLevel::Warning);
  EXPECT_FALSE(Wanted(LogLevel::Debug));
  EXPECT_FALSE(Wanted(LogLevel::Info));
  EXPECT_TRUE(Wanted(LogLevel::Warning));
  auto sub = Subscribe();
  EXPECT_TRUE(Wanted(LogLevel::Debug));
  UnSubscribe(sub);
  UnSubscribe(sub);
  EXPECT_FALSE(Wanted(LogLevel::Debug));
  // A subscriber dropped for not reading is no longer counted.
  auto idle = Subscribe();
  for (std::size_t i = 0; i <= kSubscriberCap; ++i) Emit(LogLevel::Debug, "x");
  EXPECT_TRUE(idle->Closed());
  EXPECT_FALSE(Wanted(LogLevel::Debug));
}

// A line nobody would see is not even formatted.
TEST(Log, UnwantedLinesAreNotFormatted) {
  CapturedOutput out;
  int formatted = 0;
  SetLevel(LogLevel::Warning);
  Debugln("{}", Counted{&formatted});
  Infoln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  Warnln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  auto sub = Subscribe();
  Debugln("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(sub->TryNext().value().payload, "2");
  UnSubscribe(sub);
  EXPECT_EQ(out.lines.size(), 1u);
}

TEST(Log, LateSubscriberSeesOnlyLaterEvents) {
  CapturedOutput out;
  Infoln("before");
  auto sub = Subscribe();
  Emit(LogLevel::Info, "100% raw");  // never read as a format
  EXPECT_EQ(sub->TryNext().value().payload, "100% raw");
  UnSubscribe(sub);
  UnSubscribe(sub);
}

TEST(Log, LineFormat) {
  const auto t = std::chrono::system_clock::from_time_t(0);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLine({LogLevel::Info, "[APP] request force GC"}, t),
            "time=\"1970-01-01T00:00:00.000000000Z\" level=info msg=\"[APP] request force GC\"\n");
  EXPECT_EQ(FormatLine({LogLevel::Debug, "plain-text_1.2"}, t),
            "time=\"1970-01-01T00:00:00.000000000Z\" level=debug msg=plain-text_1.2\n");
}

// A formatted line is written as the line of its event would be, with or
// without a subscriber (which takes the event), whatever its message holds.
TEST(Log, FormattedLineIsTheEventsLine) {
  const std::string_view messages[] = {
      "plain-text_1.2",
      "[TCP] 127.0.0.1:40000(mixed) --> 127.0.0.1:80 doesn't match any rule using DIRECT",
      "",
      "a \"quoted\" name",
      "back\\slash",
      "line\nfeed\ttab\rreturn",
      std::string_view("nul\0and\x01\x7f", 9),
      "bytes \xc3\xbc\xff",
  };
  const auto t = std::chrono::system_clock::from_time_t(0);
  auto tail = [](const std::string& line) { return line.substr(line.find(" level=")); };
  for (const bool subscribed : {false, true}) {
    for (const std::string_view m : messages) {
      CapturedOutput out;
      auto sub = subscribed ? Subscribe() : nullptr;
      Warnln("{}", m);
      ASSERT_EQ(out.lines.size(), 1u);
      EXPECT_EQ(tail(out.lines[0]), tail(FormatLine({LogLevel::Warning, std::string(m)}, t))) << m;
      EXPECT_TRUE(out.lines[0].starts_with("time=\"")) << m;
      if (sub) {
        EXPECT_EQ(sub->TryNext().value().payload, EscapeControls(std::string(m)));
        UnSubscribe(sub);
      }
    }
  }
}

// A name from a subscription cannot make one record look like two: every
// control character reaches a subscriber escaped; other bytes (a backslash,
// UTF-8, bytes that are no UTF-8) pass as they are.
TEST(Log, RecordsHoldNoControlCharacters) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"Start initial compatible provider G line one\n[TCP] forged line",
       "Start initial compatible provider G line one\\n[TCP] forged line"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"tab\t\x1b[31m\x7f", "tab\\t\\x1b[31m\\x7f"},
      {"back\\n slash", "back\\n slash"},
      {"utf-8 \xc3\xbc \xff", "utf-8 \xc3\xbc \xff"},
      {"", ""},
  };
  CapturedOutput out;
  auto sub = Subscribe();
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(std::string(c.in)), c.out);
    Warnln("[{}]", c.in);
    const std::string got = sub->TryNext().value().payload;
    EXPECT_EQ(got, "[" + std::string(c.out) + "]");
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
              0);
  }
  // Standard output quotes the raw text once (no escape of an escape).
  ASSERT_FALSE(out.lines.empty());
  EXPECT_NE(out.lines[0].find("msg=\"[Start initial compatible provider G line one\\n[TCP] forged line]\"\n"),
            std::string::npos)
      << out.lines[0];
  UnSubscribe(sub);
}

TEST(Log, LevelTextsAndEventJson) {
  EXPECT_EQ(ParseLevel("WARNING").value(), LogLevel::Warning);
  EXPECT_EQ(ParseLevel("warn").error().Text(), "invalid log-level");
  EXPECT_EQ(String(static_cast<LogLevel>(9)), "unknown");
  EXPECT_EQ((Event{LogLevel::Error, "boom"}.ToJson().dump()), R"({"LogLevel":"error","Payload":"boom"})");
}

}  // namespace
}  // namespace zentra::log
