/*
 * Turns raw account figures into the text and flags that the screens show, and checks a typed
 * transfer amount. The functions keep no state: dates follow the process's time zone, and the
 * badge's wording follows the language in force. The result of usageRatio() is what usageRole()
 * grades, and expiryBadge() takes the time from its caller so that a single clock reading decides
 * both flags and text.
 */
#include "app/account/formats.h"

#include <QDateTime>

#include <algorithm>
#include <limits>

#include "app/l10n/app_localizations.h"

namespace app::account {

QString money(std::int64_t cents, const std::string& symbol) {
  // Whole-number arithmetic: a double would round large balances.
  const bool negative = cents < 0;
  // Negated as unsigned, because -cents would overflow for the smallest int64.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  // The sign is written by hand: -5 has the whole part 0, which cannot carry it, and its remainder
  // 5 is padded to "05".
  return QString::fromStdString(symbol) + (negative ? "-" : "") + QString::number(magnitude / 100) + '.' +
         QStringLiteral("%1").arg(magnitude % 100, 2, 10, QChar('0'));
}

QString gigabytes(std::int64_t bytes) {
  return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

QString dateTime(std::int64_t unixSeconds) {
  return QDateTime::fromSecsSinceEpoch(unixSeconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

double usageRatio(std::int64_t used, std::int64_t allowance) {
  // Also keeps a zero allowance out of the division below.
  if (allowance < 1) return 0;
  return std::clamp(static_cast<double>(used) / static_cast<double>(allowance), 0.0, 1.0);
}

QString usageRole(double ratio) {
  if (ratio > 0.9) return QStringLiteral("error");
  if (ratio > 0.7) return QStringLiteral("orange");
  return QStringLiteral("primary");
}

ExpiryBadge expiryBadge(const std::optional<models::SubscribeInfo>& info, std::int64_t nowSeconds) {
  const auto& t = l10n::appLocalizations();
  const std::optional<std::int64_t> expiry = info ? info->expiredAt : std::nullopt;
  // Also true once the expiry has passed; exactly 604800 seconds ahead is not soon.
  const bool soon = expiry && nowSeconds + kExpirySoonSeconds > *expiry;
  // Whole days left, truncated toward zero.
  const bool passed = expiry && (*expiry - nowSeconds) / 86400 < 0;
  ExpiryBadge b;
  b.error = soon || !expiry;
  b.showReset = expiry && info->resetDay && !soon && !passed;
  // Picks the text alone: with plan id 0 and a distant expiry, error stays false and showReset may
  // still be true.
  if (!info || info->plan.id == 0) b.text = t.PleasebuyPlan();
  else if (!expiry) b.text = t.noExpired();
  else if (nowSeconds > *expiry) b.text = t.expired() + '!';
  else b.text = QDateTime::fromSecsSinceEpoch(*expiry).toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
  return b;
}

AmountProblem checkTransferAmount(const QString& typed, std::int64_t commissionCents, std::int64_t* cents) {
  bool whole = false;
  const qlonglong units = typed.trimmed().toLongLong(&whole);
  // Keeps units * 100 below from overflowing: the largest count let through is 92233720368547758.
  constexpr qlonglong kMaxUnits = std::numeric_limits<std::int64_t>::max() / 100;
  if (!whole || units < 1 || units > kMaxUnits) return AmountProblem::notWhole;
  // Whole cents on both sides: an amount equal to the balance passes.
  if (units * 100 > commissionCents) return AmountProblem::aboveBalance;
  // Written on success only, so a refused amount leaves the caller's value as it was.
  if (cents) *cents = units * 100;
  return AmountProblem::none;
}

}  // namespace app::account
