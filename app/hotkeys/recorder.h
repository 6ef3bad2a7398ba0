#pragma once

// The hot-key recorder's capture: Qt cannot say which keys are down, so the
// recorder keeps the set of pressed physical keys itself from presses and
// releases. A key is named by the native scan code of its event (the X
// keycode, evdev + 8), turned into its USB HID usage through the key table.
// On every press or repeat the pressed key becomes the key, and the
// modifiers are those with one of their keys down other than the key itself.

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "app/models/config.h"

namespace app::hotkeys {

/// The USB HID usage of an X keycode (evdev + 8); none for a key outside the table.
std::optional<std::uint32_t> usageOfScanCode(std::uint32_t nativeScanCode);

/// Modifiers in enumeration order with a key in `down`, leaving out those `key` belongs to.
common::OrderedSet<enums::KeyboardModifier> modifiersHeld(const std::set<std::uint32_t>& down, std::uint32_t key);

class KeyRecorder {
 public:
  /// Starts from the entry being edited.
  explicit KeyRecorder(models::HotKeyAction edited) : current_(std::move(edited)) {}

  /// A press or a repeat of the key with this usage: the working copy becomes that key with the held modifiers.
  void press(std::uint32_t usage);
  void release(std::uint32_t usage) { down_.erase(usage); }
  /// The same through native scan codes; a code outside the table only updates nothing. True when known.
  bool pressScanCode(std::uint32_t nativeScanCode);
  void releaseScanCode(std::uint32_t nativeScanCode);

  const models::HotKeyAction& current() const { return current_; }
  const std::set<std::uint32_t>& down() const { return down_; }

 private:
  models::HotKeyAction current_;
  std::set<std::uint32_t> down_;
};

/// Same key and the same modifiers, whatever their order.
bool sameCombination(const models::HotKeyAction& a, const models::HotKeyAction& b);

/// What confirming a recorded entry against the stored list gives.
enum class ConfirmResult { store, incomplete, conflict };
ConfirmResult checkRecorded(const models::HotKeyAction& recorded, const std::vector<models::HotKeyAction>& stored);

/// The row's description of a binding: "No HotKey" without a key, else the
/// modifiers' labels joined by spaces, "+", and the key's label.
QString bindingText(const models::HotKeyAction& action, const QString& noHotKey);

}  // namespace app::hotkeys
