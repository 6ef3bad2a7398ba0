/*
 * Turns epoch seconds and byte counts into the texts the pages show. The time functions all end in
 * one local-time formatter, which checks the range before it formats, and the conversation's
 * variant adds its own rule in front of the list's. Nothing here keeps state.
 */
#include "app/support/formats.h"

#include <QDateTime>

#include "app/l10n/app_localizations.h"

namespace app::support {

namespace {

// Year 9999's last second either way: beyond it the calendar texts stop.
constexpr std::int64_t kLimit = 253402300799;

QString localText(std::int64_t secs, const char* layout) {
  if (secs > kLimit || secs < -kLimit) return l10n::appLocalizations().timeError();
  return QDateTime::fromSecsSinceEpoch(secs).toString(QLatin1String(layout));
}

}  // namespace

QString listTime(std::int64_t secs) { return localText(secs, "yyyy-MM-dd HH:mm"); }

QString detailTime(std::int64_t secs) {
  // Tested before the range, so a far negative time reads as unknown here and not as a time error.
  if (secs <= 0) return l10n::appLocalizations().unknownTime();
  return listTime(secs);
}

QString dayText(std::int64_t secs) { return localText(secs, "yyyy-MM-dd"); }

QString formatBytes(std::int64_t n) {
  constexpr double kKb = 1024.0, kMb = kKb * 1024, kGb = kMb * 1024;
  // Negative counts end here too: -2048 gives "-2048 B", while 1536 goes on to "1.50 KB".
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  const double v = double(n);
  if (v < kMb) return QString::number(v / kKb, 'f', 2) + QStringLiteral(" KB");
  if (v < kGb) return QString::number(v / kMb, 'f', 2) + QStringLiteral(" MB");
  return QString::number(v / kGb, 'f', 2) + QStringLiteral(" GB");
}

}  // namespace app::support
