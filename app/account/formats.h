#pragma once

// The figures of the account screens as they are shown: money, traffic,
// dates, the expiry badge and the traffic bar's colour, and the transfer
// amount as typed.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.h"
#include "app/models/subscribe_info.h"

namespace app::account {

/// The message tables of the language in force.
inline const l10n::AppLocalizations& texts() { return l10n::appLocalizations(); }

/// `symbol` followed by the cents divided by 100 with exactly two decimals
/// ("¥12.50" for 1250; "¥-0.05" for -5).
QString money(std::int64_t cents, const std::string& symbol);
/// Bytes divided by 2^30, two decimals, then " GB" ("1.50 GB").
QString gigabytes(std::int64_t bytes);
/// Unix seconds in the local time zone as "yyyy-MM-dd HH:mm".
QString dateTime(std::int64_t unixSeconds);

/// Seven days: an expiry closer than this is soon.
inline constexpr std::int64_t kExpirySoonSeconds = 604800;

/// Used bytes over the allowance, clamped to 0..1; 0 without an allowance.
double usageRatio(std::int64_t used, std::int64_t allowance);
/// The colour role of the traffic figures: "error" above 0.9, "orange" above
/// 0.7, else "primary".
QString usageRole(double ratio);

/// The expiry badge of the user card.
struct ExpiryBadge {
  QString text;
  bool error = false;  // soon, passed or none: the error colour
  /// The traffic reset line is shown: an expiry and a reset day, neither
  /// soon nor passed.
  bool showReset = false;
  bool operator==(const ExpiryBadge&) const = default;
};
/// The badge for `info` (none: not loaded) at `nowSeconds`.
ExpiryBadge expiryBadge(const std::optional<models::SubscribeInfo>& info, std::int64_t nowSeconds);

/// Why a typed transfer amount is refused.
enum class AmountProblem { none, notWhole, aboveBalance };
/// The typed whole currency units checked against the commission in cents;
/// `cents` holds the amount to send when there is no problem. A number whose
/// cents do not fit counts as not whole.
AmountProblem checkTransferAmount(const QString& typed, std::int64_t commissionCents, std::int64_t* cents);

}  // namespace app::account
