#pragma once

// The display texts of physical keys (USB HID usage codes, page in the high
// half: 0x00070004 is A), as the hot-key settings show them; a key outside
// the table is "Unknown".

#include <QString>

#include <cstdint>
#include <optional>
#include <span>

namespace app::hotkeys {

struct KeyEntry {
  std::uint32_t usage;
  const char* label;  // UTF-8
  std::uint8_t evdev;  // the Linux input code of the key (X keycode = evdev + 8); 0 when none
};

/// The 83 keys of the table, in order.
std::span<const KeyEntry> keyTable();
/// The key's display text, "Unknown" when it is not in the table.
QString keyLabel(std::uint32_t usage);
/// The key's Linux input code; none outside the table or for fn.
std::optional<std::uint8_t> evdevCode(std::uint32_t usage);

}  // namespace app::hotkeys
