/*
 * Ties each key's USB HID usage to its display label and Linux input code in one constant table,
 * and answers lookups by usage. Both lookups share one linear search that yields a pointer into
 * the table or null, and each turns null into its own fallback. The table has static storage and
 * is not written after it is built, so the pointers and the span handed out stay valid for the
 * whole run.
 */
#include "app/hotkeys/key_labels.h"

#include <array>

namespace app::hotkeys {
namespace {

// Letters, digits, the named and punctuation keys, caps lock, F1 to F12, the
// navigation keys, the arrows, the left then right modifiers, and fn.
constexpr std::array<KeyEntry, 83> kKeys{{
    {0x00070004, "A", 30},
    {0x00070005, "B", 48},
    {0x00070006, "C", 46},
    {0x00070007, "D", 32},
    {0x00070008, "E", 18},
    {0x00070009, "F", 33},
    {0x0007000A, "G", 34},
    {0x0007000B, "H", 35},
    {0x0007000C, "I", 23},
    {0x0007000D, "J", 36},
    {0x0007000E, "K", 37},
    {0x0007000F, "L", 38},
    {0x00070010, "M", 50},
    {0x00070011, "N", 49},
    {0x00070012, "O", 24},
    {0x00070013, "P", 25},
    {0x00070014, "Q", 16},
    {0x00070015, "R", 19},
    {0x00070016, "S", 31},
    {0x00070017, "T", 20},
    {0x00070018, "U", 22},
    {0x00070019, "V", 47},
    {0x0007001A, "W", 17},
    {0x0007001B, "X", 45},
    {0x0007001C, "Y", 21},
    {0x0007001D, "Z", 44},
    {0x0007001E, "1", 2},
    {0x0007001F, "2", 3},
    {0x00070020, "3", 4},
    {0x00070021, "4", 5},
    {0x00070022, "5", 6},
    {0x00070023, "6", 7},
    {0x00070024, "7", 8},
    {0x00070025, "8", 9},
    {0x00070026, "9", 10},
    {0x00070027, "0", 11},
    {0x00070028, "ENTER", 28},
    {0x00070029, "ESCAPE", 1},
    {0x0007002A, "BACKSPACE", 14},
    {0x0007002B, "TAB", 15},
    {0x0007002C, "SPACE", 57},
    {0x0007002D, "-", 12},
    {0x0007002E, "=", 13},
    {0x0007002F, "[", 26},
    {0x00070030, "]", 27},
    {0x00070031, "\\", 43},
    {0x00070033, ";", 39},
    {0x00070034, "\"", 40},
    {0x00070035, "`", 41},
    {0x00070036, ",", 51},
    {0x00070037, ".", 52},
    {0x00070038, "/", 53},
    {0x00070039, "CAPSLOCK", 58},
    {0x0007003A, "F1", 59},
    {0x0007003B, "F2", 60},
    {0x0007003C, "F3", 61},
    {0x0007003D, "F4", 62},
    {0x0007003E, "F5", 63},
    {0x0007003F, "F6", 64},
    {0x00070040, "F7", 65},
    {0x00070041, "F8", 66},
    {0x00070042, "F9", 67},
    {0x00070043, "F10", 68},
    {0x00070044, "F11", 87},
    {0x00070045, "F12", 88},
    {0x0007004A, "HOME", 102},
    {0x0007004B, "PAGEUP", 104},
    {0x0007004C, "DELETE", 111},
    {0x0007004D, "END", 107},
    {0x0007004E, "PAGEDOWN", 109},
    {0x0007004F, "→", 106},
    {0x00070050, "←", 105},
    {0x00070051, "↓", 108},
    {0x00070052, "↑", 103},
    {0x000700E0, "CTRL", 29},
    {0x000700E1, "SHIFT", 42},
    {0x000700E2, "ALT", 56},
    {0x000700E3, "⌘", 125},
    {0x000700E4, "CTRL", 97},
    {0x000700E5, "SHIFT", 54},
    {0x000700E6, "ALT", 100},
    {0x000700E7, "⌘", 126},
    {0x00FF0003, "FN", 0},
}};

// Returns the first match. Usages are distinct in the table but labels are not: "CTRL" stands for
// both 0x000700E0 and 0x000700E4, so a label cannot serve as a lookup key.
const KeyEntry* find(std::uint32_t usage) {
  for (const KeyEntry& k : kKeys) {
    // k is a reference, so this address points into the table and outlives the loop.
    if (k.usage == usage) return &k;
  }
  return nullptr;
}

}  // namespace

std::span<const KeyEntry> keyTable() { return kKeys; }

QString keyLabel(std::uint32_t usage) {
  const KeyEntry* k = find(usage);
  // Some labels, such as the arrows and "⌘", are multi-byte UTF-8, so the text must be decoded as
  // such.
  return k ? QString::fromUtf8(k->label) : QStringLiteral("Unknown");
}

std::optional<std::uint8_t> evdevCode(std::uint32_t usage) {
  const KeyEntry* k = find(usage);
  // Two cases end here: a usage outside the table, and fn, which is found but carries 0. For
  // 0x00070004 the answer is 30.
  if (!k || k->evdev == 0) return std::nullopt;
  return k->evdev;
}

}  // namespace app::hotkeys
