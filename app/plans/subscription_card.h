#pragma once

// The dashboard's subscription card, as figures: the e-mail and its mask,
// the plan, the expiry chip, the traffic line and bar with their colour, the
// reset-day line and the one action button (buy, renew or reset), and the
// subscription status that the card republishes from what it loaded.

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/models/subscribe_info.h"

namespace app::plans {

/// The first character of the local part, "****", the last character of the
/// domain's first label and the rest of the domain ("a****e.example.test").
QString maskEmail(const QString& email);

/// What the card shows for one subscription at `now`.
struct SubscriptionCardLook {
  bool hasPlan = false;
  double usageRatio = 0;
  QString usageLine;        // "1.50 GB / 100.00 GB"
  QString trafficRole;      // "error", "amber" or "primary"
  QString dateText;         // the chip
  bool dateError = false;   // the chip's colour
  std::int64_t daysLeft = 0;
  bool expiringSoon = false;
  bool expiredByDays = false;
  bool showResetDay = false;
  QString resetDayText;
  bool showButton = true;
  QString buttonText;
  QString buttonAction;     // "plans", "renew" or "reset"
  bool buttonError = false;
  /// The subscription status the card writes: valid, else the message key.
  bool statusValid = false;
  QString statusKey;        // "planExpired" or "noPlan"
};

SubscriptionCardLook subscriptionCardLook(const std::optional<models::SubscribeInfo>& info, std::chrono::milliseconds now);

/// The text of a failed plan-detail fetch from the card.
QString planDetailFailureText(const std::string& error);

}  // namespace app::plans
