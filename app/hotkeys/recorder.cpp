/*
 * Turns native scan codes into table usages, keeps a working binding in step with each press, and
 * judges and prints the outcome. A press enters the down set first, and the modifiers are then
 * worked out from that set. A release only shrinks the set, so the recorded combination stays
 * after the keys are let go.
 */
#include "app/hotkeys/recorder.h"

#include <QStringList>

#include <algorithm>

#include "app/hotkeys/key_labels.h"

namespace app::hotkeys {

std::optional<std::uint32_t> usageOfScanCode(std::uint32_t nativeScanCode) {
  // A smaller code would wrap in the unsigned subtraction: 3 - 8 gives 4294967291.
  if (nativeScanCode < 8) return std::nullopt;
  const std::uint32_t evdev = nativeScanCode - 8;
  for (const KeyEntry& k : keyTable()) {
    // Scan code 8 gives 0, the table's mark for no code, which would otherwise match fn.
    if (k.evdev != 0 && k.evdev == evdev) return k.usage;
  }
  return std::nullopt;
}

common::OrderedSet<enums::KeyboardModifier> modifiersHeld(const std::set<std::uint32_t>& down, std::uint32_t key) {
  common::OrderedSet<enums::KeyboardModifier> out;
  for (enums::KeyboardModifier m : enums::allMembers<enums::KeyboardModifier>()) {
    const std::vector<std::uint32_t> keys = enums::physicalKeys(m);
    // With left shift held, pressing right shift records no shift modifier, since both usages
    // belong to it.
    if (std::ranges::find(keys, key) != keys.end()) continue;
    if (std::ranges::any_of(keys, [&down](std::uint32_t k) { return down.contains(k); })) out.insert(m);
  }
  return out;
}

void KeyRecorder::press(std::uint32_t usage) {
  down_.insert(usage);
  current_.key = usage;
  current_.modifiers = modifiersHeld(down_, usage);
}

bool KeyRecorder::pressScanCode(std::uint32_t nativeScanCode) {
  const auto usage = usageOfScanCode(nativeScanCode);
  if (usage) press(*usage);
  return usage.has_value();
}

void KeyRecorder::releaseScanCode(std::uint32_t nativeScanCode) {
  if (const auto usage = usageOfScanCode(nativeScanCode)) release(*usage);
}

bool sameCombination(const models::HotKeyAction& a, const models::HotKeyAction& b) {
  if (a.key != b.key || a.modifiers.size() != b.modifiers.size()) return false;
  // The sizes are equal by now, so containment one way is enough.
  return std::ranges::all_of(a.modifiers, [&b](enums::KeyboardModifier m) { return b.modifiers.contains(m); });
}

ConfirmResult checkRecorded(const models::HotKeyAction& recorded, const std::vector<models::HotKeyAction>& stored) {
  if (!recorded.key || recorded.modifiers.size() == 0) return ConfirmResult::incomplete;
  // The action is not compared, so an action's own stored binding counts as taken too.
  const bool taken = std::ranges::any_of(stored, [&recorded](const models::HotKeyAction& s) {
    return sameCombination(s, recorded);
  });
  return taken ? ConfirmResult::conflict : ConfirmResult::store;
}

QString bindingText(const models::HotKeyAction& action, const QString& noHotKey) {
  if (!action.key) return noHotKey;
  QString out;
  if (action.modifiers.size() > 0) {
    QStringList labels;
    for (enums::KeyboardModifier m : action.modifiers) labels << keyLabel(enums::physicalKeys(m).front());
    out = labels.join(u' ') + u'+';
  }
  return out + keyLabel(static_cast<std::uint32_t>(*action.key));
}

}  // namespace app::hotkeys
