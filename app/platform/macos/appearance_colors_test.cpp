/*
 * Checks the mapping of AppearanceColors without any system call, so it runs on every platform.
 * RecordingCalls gives fixed answers and adds the name of each call to a log held by the test.
 * Each table row compares the mapped values and then the log, which shows when and how often the
 * system would be asked.
 */
#include "app/platform/macos/appearance_colors.h"

#include <gtest/gtest.h>

namespace app::platform::macos {
namespace {

using models::Brightness;

/// Answers as the system would and records every call.
class RecordingCalls final : public AppearanceCalls {
 public:
  RecordingCalls(std::optional<std::string> name, std::optional<Rgb> accent, std::vector<std::string>& log)
      : name_(std::move(name)), accent_(accent), log_(log) {}
  std::optional<std::string> bestAppearanceName() override {
    log_.push_back("bestAppearanceName");
    return name_;
  }
  std::optional<Rgb> controlAccentColor() override {
    log_.push_back("controlAccentColor");
    return accent_;
  }

 private:
  std::optional<std::string> name_;
  std::optional<Rgb> accent_;
  // A reference, because AppearanceColors takes ownership of this object and the test still needs
  // to read the log.
  std::vector<std::string>& log_;
};

TEST(AppearanceColorsTest, TheAppearanceAndTheAccentAreReadEachTimeAndMapped) {
  struct Case {
    std::optional<std::string> name;
    std::optional<Rgb> accent;
    Brightness brightness;
    std::optional<std::uint32_t> argb;
  };
  // The channels are rounded, not cut off: 0.584 * 255 is 148.92, which becomes 149, or 0x95.
  const Case cases[] = {
      {"NSAppearanceNameDarkAqua", Rgb{0, 0.478, 1}, Brightness::dark, 0xFF007AFFu},
      {"NSAppearanceNameAqua", Rgb{1, 0.584, 0}, Brightness::light, 0xFFFF9500u},
      // Before 10.14: no dark look and no accent colour.
      {std::nullopt, std::nullopt, Brightness::light, std::nullopt},
      // A component outside sRGB's range (an extended-range colour) offers none.
      {"NSAppearanceNameDarkAqua", Rgb{1.2, 0, 0}, Brightness::dark, std::nullopt},
      {"NSAppearanceNameVibrantDark", Rgb{0, 0, 0}, Brightness::light, 0xFF000000u},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    // Declared before colors, so it outlives the object that writes to it.
    std::vector<std::string> log;
    AppearanceColors colors(std::make_unique<RecordingCalls>(c.name, c.accent, log));
    EXPECT_TRUE(log.empty()) << "nothing is asked before it is needed";
    EXPECT_EQ(colors.brightness(), c.brightness);
    EXPECT_EQ(colors.accentColor(), c.argb);
    // The repeated read must add a third log entry; a cached brightness would leave only two.
    EXPECT_EQ(colors.brightness(), c.brightness);
    EXPECT_EQ(log, (std::vector<std::string>{"bestAppearanceName", "controlAccentColor", "bestAppearanceName"}));
  }
  // Null is what the factory returns where there is no AppKit.
  AppearanceColors none(nullptr);
  EXPECT_EQ(none.brightness(), Brightness::light);
  EXPECT_EQ(none.accentColor(), std::nullopt);
}

}  // namespace
}  // namespace app::platform::macos
