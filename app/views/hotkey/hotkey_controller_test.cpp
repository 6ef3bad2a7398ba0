// The hot-key screen's controller over real settings notifiers: the rows of
// a fresh record, the recorder from X keycodes through confirm and remove,
// and the unsupported note.
#include "app/views/hotkey/hotkey_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/common/test_application.h"
#include "app/hotkeys/hot_keys.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/providers.h"

namespace app::views::hotkey {
namespace {

using enums::HotAction;
using enums::KeyboardModifier;

// X keycodes (evdev + 8).
constexpr quint32 kCtrl = 29 + 8, kAlt = 56 + 8, kK = 37 + 8, kShiftL = 42 + 8, kShiftR = 54 + 8;

// Runs the controller against the real config field, with hooks that record what they are told.
// The hooks capture the fixture, so a controller from `make` must not outlive the test; the tests
// hold it in a local.
class HotKeyControllerTest : public ::testing::Test {
 protected:
  // The tests compare whole English texts, so the language is fixed once for the suite.
  static void SetUpTestSuite() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }
  std::unique_ptr<HotKeyController> make() {
    HotKeyHooks hooks;
    // Stands in for the app controller: replaces the entry of the same action or appends one, so
    // an action has at most one entry here. Writing through `setValue` takes the same path as a
    // real change.
    hooks.updateOrAdd = [this](const models::HotKeyAction& a) {
      std::vector<models::HotKeyAction> list = providers.config.hotKeyActions.value();
      auto it = std::ranges::find_if(list, [&a](const auto& s) { return s.action == a.action; });
      if (it != list.end()) *it = a; else list.push_back(a);
      providers.config.hotKeyActions.setValue(list);
    };
    hooks.showTip = [this](const QString& m) { tips.push_back(m); };
    // Reads the member at each call, so a test can set `reason` after the controller is made.
    hooks.unsupportedReason = [this] { return reason; };
    hooks.recording = [this](bool on) { recordingCalls.push_back(on); };
    return std::make_unique<HotKeyController>(providers.config.hotKeyActions, std::move(hooks));
  }
  // Subtitles in the order of the enum's members, which lets a test pick a row by the action's
  // value.
  QStringList subtitles(const HotKeyController& c) {
    QStringList out;
    for (const QVariant& r : c.rows()) out << r.toMap()["subtitle"].toString();
    return out;
  }

  // Order matters: the application exists before anything that may need it, and `providers` is
  // built on `global`, so it is also destroyed before it.
  common::TestApplication app;
  state::GlobalState global{state::Services{}};
  providers::AppProviders providers{global};
  QStringList tips;
  QString reason;
  std::vector<bool> recordingCalls;
};

// An action without a stored entry gets the same placeholder as one with an empty key, so five
// rows appear although nothing was stored.
TEST_F(HotKeyControllerTest, FreshRecordShowsNoBindingForEachAction) {
  auto c = make();
  EXPECT_EQ(subtitles(*c), QStringList(5, "No HotKey"));
  QStringList titles;
  for (const QVariant& r : c->rows()) titles << r.toMap()["title"].toString();
  EXPECT_EQ(titles, (QStringList{"Start/Stop", "Show/Hide", "Switch mode", "System proxy", "TUN"}));
  EXPECT_EQ(c->unsupportedNote(), "");
}

TEST_F(HotKeyControllerTest, RecorderCases) {
  // `start` already holds ctrl+alt+k.
  models::HotKeyAction bound{HotAction::start, 0x0007000E, {}};
  // Control goes in before alt on purpose: the row shows "CTRL ALT+K", while the recorder lists
  // the pressed pair as ALT, CTRL. The conflict cases thus also prove that the order of modifiers
  // does not count.
  bound.modifiers.insert(KeyboardModifier::control);
  bound.modifiers.insert(KeyboardModifier::alt);
  // One run of the recorder: what is pressed, what the caps show before closing, and the tip and
  // row left afterwards. An empty `tip` means that no tip may appear.
  struct Case {
    const char* name;
    const char* action;
    std::vector<quint32> presses;
    QStringList caps;  // the recorder's modifier caps
    QString key;       // its key cap
    const char* step;  // "confirm" or "remove"
    QString tip;
    QString row;  // the row of `action` afterwards
  } cases[] = {
      {"ctrl+alt+k on another action: taken", "mode", {kCtrl, kAlt, kK}, {"ALT", "CTRL"}, "K", "confirm", "Hotkey conflict", "No HotKey"},
      {"the same pressed in another order", "mode", {kAlt, kCtrl, kK}, {"ALT", "CTRL"}, "K", "confirm", "Hotkey conflict", "No HotKey"},
      {"the action's own unchanged one (in its stored order)", "start", {}, {"CTRL", "ALT"}, "K", "confirm", "Hotkey conflict", "CTRL ALT+K"},
      {"a free combination is stored", "mode", {kShiftL, kK}, {"SHIFT"}, "K", "confirm", "", "SHIFT+K"},
      {"a lone letter", "view", {kK}, {}, "K", "confirm", "Please enter the correct hotkey", "No HotKey"},
      {"nothing pressed", "tun", {}, {}, "", "confirm", "Please enter the correct hotkey", "No HotKey"},
      {"both shift keys: the second is the key", "proxy", {kShiftL, kShiftR}, {}, "SHIFT", "confirm", "Please enter the correct hotkey", "No HotKey"},
      {"remove stores an entry with no key", "start", {kCtrl, kK}, {"CTRL"}, "K", "remove", "", "No HotKey"},
  };
  // Every case starts from the one bound entry, no tips and a new controller, so cases do not
  // depend on each other. After the last one the list still holds what `remove` stored, which the
  // checks below the loop rely on.
  for (const Case& c : cases) {
    providers.config.hotKeyActions.setValue({bound});
    tips.clear();
    auto controller = make();
    controller->openRecorder(c.action);
    // Fatal, since an unknown action name would leave the recorder closed and make the checks
    // below meaningless.
    ASSERT_TRUE(controller->recording()) << c.name;
    // Presses only, with no release in between, so the keys count as held together: codes 37, 64
    // and 45 make ctrl+alt+k.
    for (quint32 code : c.presses) controller->keyPressed(code);
    // Checked before the closing step, because both read as empty once the recorder is gone.
    EXPECT_EQ(controller->recordedModifiers(), c.caps) << c.name;
    EXPECT_EQ(controller->recordedKey(), c.key) << c.name;
    // Wrapped in a string, since comparing two `const char*` would compare addresses.
    std::string(c.step) == "remove" ? controller->remove() : controller->confirm();
    EXPECT_FALSE(controller->recording()) << c.name;
    EXPECT_EQ(tips, c.tip.isEmpty() ? QStringList() : QStringList{c.tip}) << c.name;
    // The enum's value serves as the row index, so this holds only while the members are numbered
    // from 0 in the order `rows` walks them.
    const int row = static_cast<int>(*enums::fromWire<HotAction>(c.action));
    EXPECT_EQ(subtitles(*controller)[row], c.row) << c.name;
  }
  // Remove leaves an entry of that kind without key or modifiers.
  const auto& stored = providers.config.hotKeyActions.value();
  // Still one entry: the removal replaced the bound one in place instead of adding a second for
  // `start`.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (models::HotKeyAction{HotAction::start, std::nullopt, {}}));
}

// The global shortcuts are held from the recorder's opening to its closing, whichever way it closes.
TEST_F(HotKeyControllerTest, TheRecorderHoldsTheGlobalShortcutsUntilItCloses) {
  // "destroyed" covers the destructor, the one way out that does not pass through `dismiss`.
  for (const char* close : {"confirm", "remove", "dismiss", "destroyed"}) {
    recordingCalls.clear();
    auto c = make();
    c->openRecorder("view");
    c->openRecorder("view");  // opened again while open: still one hold
    EXPECT_EQ(recordingCalls, std::vector<bool>{true}) << close;
    const std::string step = close;
    if (step == "confirm") c->confirm();
    else if (step == "remove") c->remove();
    else if (step == "dismiss") c->dismiss();
    else c.reset();
    // Exactly one false: `confirm` and `remove` also close through `dismiss`, and the controller
    // must not report the closing twice.
    EXPECT_EQ(recordingCalls, (std::vector<bool>{true, false})) << close;
  }
}

// A key was recorded before the dismissal, so the empty list shows that the working copy was
// dropped, not that there was nothing to store.
TEST_F(HotKeyControllerTest, DismissStoresNothingAndUnsupportedShowsItsReason) {
  auto c = make();
  c->openRecorder("view");
  c->keyPressed(kCtrl);
  c->keyPressed(kK);
  c->dismiss();
  EXPECT_TRUE(providers.config.hotKeyActions.value().empty());
  EXPECT_TRUE(tips.empty());
  reason = "Global hot keys are not supported on Wayland";
  EXPECT_EQ(c->unsupportedNote(),
            "Global hot keys are not available on this system (Global hot keys are not supported on Wayland)");
}

TEST_F(HotKeyControllerTest, WaylandWithoutAnXDisplayShowsTheNote) {
  // Set before the backend is made, so that both its creation and its answer see a Wayland session
  // with no X display. The environment belongs to the whole process, hence the unset at the end.
  qputenv("WAYLAND_DISPLAY", "wayland-0");
  qunsetenv("DISPLAY");
  std::unique_ptr<hotkeys::HotKeyBackend> backend = hotkeys::makeX11Backend();
  HotKeyHooks hooks;
  // Captures the local backend by reference; it is declared before the controller and so outlives
  // it. The other hooks stay empty, which the controller accepts.
  hooks.unsupportedReason = [&backend] { return backend->unsupportedReason(); };
  HotKeyController c(providers.config.hotKeyActions, std::move(hooks));
  EXPECT_EQ(c.unsupportedNote(),
            "Global hot keys are not available on this system (Global hot keys are not supported on Wayland)");
  EXPECT_EQ(c.rows().size(), 5);
  qunsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace app::views::hotkey
