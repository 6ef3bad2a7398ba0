/*
 * Turns dates into short display texts: local ISO 8601 text cut to the day or the second, and an
 * age given in the largest unit that fits at least once.
 */
#include "app/common/base/time_ago.h"

#include <memory>

#include "app/l10n/app_localizations.h"

namespace app::common {

std::string show(const DateTime& t) { return t.toLocal().toIso8601().substr(0, 10); }

std::string showFull(const DateTime& t) {
  std::string s = t.toLocal().toIso8601().substr(0, 19);
  // Index 10 is the separator between date and time; the size check keeps the write inside a
  // shorter text.
  if (s.size() > 10) s[10] = ' ';
  return s;
}

bool isBeforeNow(const DateTime& t) { return t.isBefore(DateTime::now()); }

QString lastUpdateTimeDesc(const DateTime& t, const DateTime& now) {
  // Without a loaded locale the lookups fall back to the English texts.
  std::shared_ptr<l10n::AppLocalizations> texts = l10n::AppLocalizations::current();
  if (!texts) texts = std::make_shared<l10n::AppLocalizations>();
  const std::int64_t diff = now.microsSinceEpoch() - t.microsSinceEpoch();
  // Division drops the remainder, so 61 seconds give 1 minute. A `t` after `now` gives no positive
  // count, fails each test below and ends as `just()`.
  const std::int64_t minutes = diff / 60'000'000;
  const std::int64_t hours = diff / 3'600'000'000;
  const std::int64_t days = diff / 86'400'000'000;
  const auto ago = [&](std::int64_t n, const QString& unit) { return QString::number(n) + ' ' + unit + texts->ago(); };
  // Months count as 30 days and years as 365, so 364 days read as 12 months and 800 days as 2
  // years.
  if (days >= 365) return ago(days / 365, texts->years());
  if (days >= 30) return ago(days / 30, texts->months());
  if (days >= 1) return ago(days, texts->days());
  if (hours >= 1) return ago(hours, texts->hours());
  if (minutes >= 1) return ago(minutes, texts->minutes());
  return texts->just();
}

}  // namespace app::common
