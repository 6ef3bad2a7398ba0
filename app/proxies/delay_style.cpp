/*
 * Turns a stored delay into a card's text or a dashboard chip, each with its own colour limits.
 */
#include "app/proxies/delay_style.h"


namespace app::proxies {

DelayText delayText(std::optional<std::int64_t> delay) {
  // The absent case comes first because the lines below dereference delay.
  if (!delay) return {DelayShow::bolt, "", std::nullopt, true};
  if (*delay == 0) return {DelayShow::progress, "", std::nullopt, false};
  if (*delay < 0) return {DelayShow::timeout, "Timeout", kDelayRed, true};
  return {DelayShow::value, std::to_string(*delay) + " ms", *delay < kSlowDelay ? kDelayGreen : kDelayAmber, true};
}

DelayChip delayChip(std::optional<std::int64_t> delay) {
  if (!delay || *delay <= 0) return {};
  // For example, 99 is green, 100 orange and 200 red.
  const QRgb color = *delay < 100 ? kDelayGreen : *delay < 200 ? kDelayOrange : kDelayRed;
  return {true, std::to_string(*delay) + "ms", color};
}

}  // namespace app::proxies
