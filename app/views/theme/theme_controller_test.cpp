// The theme screen's controller over the real theme notifier: swatches of a
// fresh record, reset, delete and add with their dialogs answered, delete
// mode and back, the variant chooser, and the scale texts.
#include "app/views/theme/theme_controller.h"

#include <QFuture>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/providers.h"

namespace app::views::theme {
namespace {

// kBrown is the first colour of the default list, the one `tapSwatch(1)` selects; kBlue is the
// seed a fresh record starts with. DeleteCases looks up kPink and kBlue by value, so both have to
// stay in the default colours.
constexpr std::int64_t kBrown = 0xFF795548, kPink = 0xFFD8C0C3, kBlue = kDefaultSeed;

// Both dialogs are replaced by plain containers: a question lands in `asked` and takes its reply
// from `answers`, and a toast lands in `toasts`. Whatever follows a question runs in a
// continuation, so a test queues the reply, calls the controller, then `settle()`, and only then
// checks the record.
class ThemeControllerTest : public ::testing::Test {
 protected:
  // The expected labels and questions are English texts, so the language is fixed before the first
  // test.
  static void SetUpTestSuite() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }
  void SetUp() override {
    ThemeHooks hooks;
    hooks.confirm = [this](const QString& message) {
      asked.push_back(message);
      // An empty queue answers like a dismissed dialog. The reply is copied out before the pop,
      // and the pop is guarded because `pop_front()` on an empty deque is undefined.
      const std::optional<bool> a = answers.empty() ? std::nullopt : answers.front();
      if (!answers.empty()) answers.pop_front();
      return QtFuture::makeReadyFuture(a);
    };
    hooks.notify = [this](const QString& t) { toasts.push_back(t); };
    c = std::make_unique<ThemeController>(providers.config.themeSetting, std::move(hooks));
  }
  // Ready futures still run their continuations through the event loop.
  void settle() { QCoreApplication::processEvents(); }
  // Read from the notifier rather than through the controller, so a check sees what was really
  // written.
  const models::ThemeProps& theme() const { return providers.config.themeSetting.value(); }

  common::TestApplication app;
  state::GlobalState global{state::Services{}};
  providers::AppProviders providers{global};
  std::deque<std::optional<bool>> answers;
  QStringList asked, toasts;
  // Declared last, hence destroyed first, while the providers and the containers its hooks write
  // to still exist.
  std::unique_ptr<ThemeController> c;
};

TEST_F(ThemeControllerTest, FreshRecordAndReset) {
  // Seven default colours plus the no-colour swatch at index 0, which is an invalid QVariant.
  // Colour i of the list is therefore swatch i + 1.
  EXPECT_EQ(c->swatches().size(), 8);
  EXPECT_FALSE(c->swatches()[0].isValid());
  EXPECT_EQ(c->swatches()[6].value<QColor>(), QColor("#1976D2"));
  EXPECT_EQ(c->selectedIndex(), 6);
  EXPECT_FALSE(c->showReset());
  EXPECT_EQ(c->variantLabel(), "Content");

  c->tapSwatch(1);
  c->chooseVariant(QVariant());  // a dismissed chooser
  EXPECT_EQ(theme().schemeVariant, enums::SchemeVariant::content);
  c->chooseVariant(4);
  EXPECT_EQ(c->variantLabel(), "Vibrant");
  EXPECT_TRUE(c->showReset());
  // Neither a dismissal nor a refusal may reset: the brown seed has to survive both rounds.
  for (std::optional<bool> answer : {std::optional<bool>(), std::optional(false)}) {
    answers = {answer};
    c->reset();
    settle();
    EXPECT_EQ(theme().primaryColor, kBrown);
  }
  // A reset gives TonalSpot although the fresh record had Content, and the reset button is hidden
  // in both states.
  answers = {true};
  c->reset();
  settle();
  EXPECT_EQ(asked.back(), "Make sure to reset");
  EXPECT_EQ(theme().primaryColor, kBlue);
  EXPECT_EQ(c->variantLabel(), "TonalSpot");
  EXPECT_FALSE(c->showReset());
}

TEST_F(ThemeControllerTest, DeleteCases) {
  // `seed` is the selection before the deletion and `seedAfter` the one expected after it; nullopt
  // stands for no colour.
  struct Case {
    const char* name;
    std::optional<std::int64_t> seed;
    std::int64_t deleted;
    std::optional<bool> answer;
    std::optional<std::int64_t> seedAfter;
    bool stillInDeleteMode;
  } cases[] = {
      {"the selected default seed: none left", kBlue, kBlue, true, std::nullopt, false},
      {"another selected colour: the default seed", kPink, kPink, true, kBlue, false},
      {"an unselected colour: the seed stays", kBrown, kPink, true, kBrown, false},
      {"declined: nothing, delete mode stays", kPink, kPink, false, kPink, true},
      {"dismissed: nothing, delete mode stays", kPink, kPink, std::nullopt, kPink, true},
  };
  for (const Case& k : cases) {
    // Every case starts from the default list again, since an accepted deletion in the case before
    // has shortened it.
    providers.config.themeSetting.setValue(models::defaultThemeProps());
    providers.config.themeSetting.updateState([&k](models::ThemeProps t) {
      t.primaryColor = k.seed;
      return t;
    });
    const auto& list = theme().primaryColors;
    // The position in the list plus 1 skips the no-colour swatch: the first colour, at position 0,
    // is swatch 1.
    c->longPressSwatch(static_cast<int>(std::ranges::find(list, k.deleted) - list.begin()) + 1);
    ASSERT_TRUE(c->deleteMode()) << k.name;
    answers = {k.answer};
    c->deleteMarked();
    settle();
    EXPECT_EQ(asked.back(), "Are you sure you want to delete the current Color schemes?") << k.name;
    EXPECT_EQ(theme().primaryColor, k.seedAfter) << k.name;
    // An accepted deletion removes the colour. nullopt does not equal true, so a dismissal expects
    // it kept, as a refusal does.
    EXPECT_EQ(std::ranges::count(theme().primaryColors, k.deleted), k.answer == true ? 0 : 1) << k.name;
    EXPECT_EQ(c->deleteMode(), k.stillInDeleteMode) << k.name;
    // Leaves delete mode for the two cases that end in it, so that the next one starts outside.
    c->cancelDelete();
  }
  // Deleting every colour leaves the no-colour swatch, and the reset button shows.
  while (theme().primaryColors.size() > 0) {
    // Swatch 1 is the first remaining colour each time. The loop ends only because `settle()` lets
    // the deletion happen before the size is read again.
    c->longPressSwatch(1);
    answers = {true};
    c->deleteMarked();
    settle();
  }
  EXPECT_EQ(c->swatches().size(), 1);
  EXPECT_EQ(theme().primaryColor, std::nullopt);
  EXPECT_EQ(c->selectedIndex(), 0);
  EXPECT_TRUE(c->showReset());
}

TEST_F(ThemeControllerTest, DeleteModeAndBack) {
  EXPECT_FALSE(c->back());  // outside delete mode back closes the screen
  c->longPressSwatch(2);
  EXPECT_EQ(c->markedIndex(), 2);
  EXPECT_TRUE(c->back());
  EXPECT_FALSE(c->deleteMode());
  c->longPressSwatch(3);
  c->longPressSwatch(0);  // the no-colour swatch clears the mark
  EXPECT_FALSE(c->deleteMode());
  c->longPressSwatch(3);
  c->tapSwatch(0);  // a tap leaves delete mode and picks the system colour
  EXPECT_FALSE(c->deleteMode());
  EXPECT_EQ(theme().primaryColor, std::nullopt);
}

TEST_F(ThemeControllerTest, AddFromThePalette) {
  c->addColor(QVariant());  // a cancelled palette
  EXPECT_EQ(theme().primaryColors.size(), 7u);
  c->addColor(c->argbOf(QColor(Qt::transparent)));  // confirmed untouched
  EXPECT_EQ(theme().primaryColors.back(), 0x00000000);
  EXPECT_EQ(theme().primaryColor, kBlue);  // the new swatch is not selected
  // 0xFF795548 is above the range of a signed 32-bit int, and a double holds it exactly. The
  // colour is in the list already, so the size stays 8 and a toast says so.
  c->addColor(static_cast<double>(kBrown));
  EXPECT_EQ(theme().primaryColors.size(), 8u);
  EXPECT_EQ(toasts, QStringList{"Current Color schemes already exists"});
  EXPECT_EQ(c->hexOf(QColor::fromRgba(0xFF1976D2)), "#1976D2");
  // The text drops the alpha: opaque 0xFF1976D2 gives #1976D2 and fully transparent black gives
  // #000000.
  EXPECT_EQ(hexText(0x00000000), "#000000");
}

TEST_F(ThemeControllerTest, ModeBlackAndScale) {
  c->setThemeMode(2);
  c->setPureBlack(true);
  EXPECT_EQ(theme().themeMode, enums::ThemeMode::dark);
  EXPECT_TRUE(theme().pureBlack);
  c->setTextScale(1.2);  // inactive while scaling is off
  EXPECT_EQ(theme().textScale.scale, 1.0);
  c->setTextScaleEnabled(true);
  // Values are held between 0.8 and 1.4: 0.5 is stored as 0.8 and 2.0 as 1.4, while 1.25 passes
  // unrounded. Inside the loop `asked` is the number, not the fixture's list of questions.
  for (const auto& [asked, stored, text] : std::vector<std::tuple<double, double, QString>>{
           {0.8, 0.8, "80%"}, {1.4, 1.4, "140%"}, {1.25, 1.25, "125%"}, {0.5, 0.8, "80%"}, {2.0, 1.4, "140%"}}) {
    c->setTextScale(asked);
    EXPECT_DOUBLE_EQ(theme().textScale.scale, stored) << asked;
    EXPECT_EQ(c->scalePercent(), text) << asked;
  }
  EXPECT_TRUE(theme().textScale.enable);
}

}  // namespace
}  // namespace app::views::theme
