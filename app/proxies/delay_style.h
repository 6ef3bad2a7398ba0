#pragma once

// How a node's delay is shown: the text of a proxy card and the chip of the
// dashboard's node selector. A delay is absent (never tested under that URL),
// 0 (a test runs), negative (the last test failed) or milliseconds.

#include <QRgb>

#include <cstdint>
#include <optional>
#include <string>

namespace app::proxies {

inline constexpr QRgb kDelayGreen = 0xFF4CAF50;
inline constexpr QRgb kDelayOrange = 0xFFFF9800;
inline constexpr QRgb kDelayRed = 0xFFF44336;
inline constexpr QRgb kDelayAmber = 0xFFC57F0A;
/// From this delay on a card shows its value in amber instead of green.
inline constexpr std::int64_t kSlowDelay = 600;

/// What a card's delay slot holds.
enum class DelayShow { bolt, progress, timeout, value };

struct DelayText {
  DelayShow show = DelayShow::bolt;
  std::string text;       // "Timeout" or "85 ms"; empty for the bolt and the progress circle
  std::optional<QRgb> color;  // none: the icon colour (bolt) or no text (progress)
  bool tappable = true;   // a tap tests the node again; not while a test runs

  bool operator==(const DelayText&) const = default;
};

/// The card's delay slot for a stored delay.
DelayText delayText(std::optional<std::int64_t> delay);

/// The dashboard chip: shown only for a positive delay, "85ms", tinted by 100 and 200.
struct DelayChip {
  bool visible = false;
  std::string text;
  QRgb color = 0;

  bool operator==(const DelayChip&) const = default;
};

DelayChip delayChip(std::optional<std::int64_t> delay);

}  // namespace app::proxies
