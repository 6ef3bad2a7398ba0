// The recorder's capture from X keycodes, the confirm check against the
// stored bindings, and the row's description of a binding.
#include "app/hotkeys/recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app::hotkeys {
namespace {

using enums::HotAction;
using enums::KeyboardModifier;
using Mods = std::vector<KeyboardModifier>;

// X keycodes (evdev + 8) of the keys the cases press.
constexpr std::uint32_t kCtrl = 29 + 8, kAlt = 56 + 8, kK = 37 + 8, kJ = 36 + 8, kShiftL = 42 + 8, kShiftR = 54 + 8;
constexpr std::int64_t kUsageK = 0x0007000E;

// Builds a binding as the stored list would hold it, inserting the modifiers one by one in the
// order given, so a case can present the same combination in two orders.
models::HotKeyAction bound(HotAction action, std::int64_t key, Mods mods) {
  models::HotKeyAction a;
  a.action = action;
  a.key = key;
  for (KeyboardModifier m : mods) a.modifiers.insert(m);
  return a;
}

struct Event {
  bool press;
  std::uint32_t code;
};
const auto P = [](std::uint32_t c) { return Event{true, c}; };
const auto R = [](std::uint32_t c) { return Event{false, c}; };

// Each row replays its events into a fresh recorder and checks the binding left at the end. In the
// released modifier row, the control press first makes CTRL the key, the release only takes it out
// of the down set, and the K press then finds no modifier held. Code 255 would be input code 247,
// which the table lacks, so that press leaves CTRL in place.
TEST(RecorderTest, CaptureFollowsThePressedSet) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::optional<std::int64_t> key;
    Mods mods;
    const char* text;
  } cases[] = {
      {"ctrl+alt+k", {P(kCtrl), P(kAlt), P(kK)}, kUsageK, {KeyboardModifier::alt, KeyboardModifier::control}, "ALT CTRL+K"},
      {"alt then ctrl: enumeration order", {P(kAlt), P(kCtrl), P(kK)}, kUsageK, {KeyboardModifier::alt, KeyboardModifier::control}, "ALT CTRL+K"},
      {"a lone letter", {P(kK)}, kUsageK, {}, "K"},
      {"a modifier alone is the key", {P(kCtrl)}, 0x000700E0, {}, "CTRL"},
      {"both shift keys: the second is the key", {P(kShiftL), P(kShiftR)}, 0x000700E5, {}, "SHIFT"},
      {"a released modifier no longer counts", {P(kCtrl), R(kCtrl), P(kK)}, kUsageK, {}, "K"},
      {"the last key pressed under held modifiers", {P(kCtrl), P(kJ), P(kK)}, kUsageK, {KeyboardModifier::control}, "CTRL+K"},
      {"a code outside the table changes nothing", {P(kCtrl), P(255)}, 0x000700E0, {}, "CTRL"},
      {"nothing pressed", {}, std::nullopt, {}, "No HotKey"},
  };
  for (const Case& c : cases) {
    // Starting without a key lets the row with no events show that nothing is made up, and the
    // action set here must come through every capture unchanged.
    KeyRecorder r(models::HotKeyAction{HotAction::mode, std::nullopt, {}});
    // Both branches of the conditional must have type void, hence the cast, which also drops the
    // known or unknown answer of the press.
    for (const Event& e : c.events) e.press ? (void)r.pressScanCode(e.code) : r.releaseScanCode(e.code);
    EXPECT_EQ(r.current().action, HotAction::mode) << c.name;
    EXPECT_EQ(r.current().key, c.key) << c.name;
    // Copied into a vector so that the order is compared as well: alt comes before control
    // whichever was pressed first.
    EXPECT_EQ(std::vector<KeyboardModifier>(r.current().modifiers.begin(), r.current().modifiers.end()), c.mods) << c.name;
    EXPECT_EQ(bindingText(r.current(), "No HotKey").toStdString(), c.text) << c.name;
  }
}

// The stored list holds control+alt+K and meta+J. A row conflicts only when its key and its full
// modifier set equal one of these, so alt+K alone is free although control+alt+K is taken.
TEST(RecorderTest, ConfirmRefusesIncompleteAndTakenCombinations) {
  const std::vector<models::HotKeyAction> stored = {
      bound(HotAction::start, kUsageK, {KeyboardModifier::control, KeyboardModifier::alt}),
      bound(HotAction::view, 0x0007000D, {KeyboardModifier::meta})};
  struct Case {
    const char* name;
    models::HotKeyAction recorded;
    ConfirmResult result;
  } cases[] = {
      {"no key", models::HotKeyAction{HotAction::mode, std::nullopt, {}}, ConfirmResult::incomplete},
      {"no modifier", bound(HotAction::mode, kUsageK, {}), ConfirmResult::incomplete},
      {"another action's combination", bound(HotAction::mode, 0x0007000D, {KeyboardModifier::meta}), ConfirmResult::conflict},
      {"the same, modifiers in another order", bound(HotAction::mode, kUsageK, {KeyboardModifier::alt, KeyboardModifier::control}), ConfirmResult::conflict},
      {"the action's own unchanged one", stored[0], ConfirmResult::conflict},
      {"a subset of a bound set", bound(HotAction::mode, kUsageK, {KeyboardModifier::alt}), ConfirmResult::store},
      {"a free combination", bound(HotAction::mode, kUsageK, {KeyboardModifier::shift, KeyboardModifier::meta}), ConfirmResult::store},
  };
  for (const Case& c : cases) EXPECT_EQ(checkRecorded(c.recorded, stored), c.result) << c.name;
}

TEST(RecorderTest, BindingTextOfKeysOutsideTheTable) {
  // Usage 0x00070068 is not in the table, so the key part falls back to "Unknown" while the
  // modifiers still get their labels.
  EXPECT_EQ(bindingText(bound(HotAction::tun, 0x00070068, {KeyboardModifier::fn, KeyboardModifier::shift}), "No HotKey"),
            "FN SHIFT+Unknown");
  // Without a key the held alt is ignored and the caller's own text comes back as it is.
  EXPECT_EQ(bindingText(models::HotKeyAction{HotAction::tun, std::nullopt, {KeyboardModifier::alt}}, "x"), "x");
}

}  // namespace
}  // namespace app::hotkeys
