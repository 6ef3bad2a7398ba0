/*
 * Holds the latest values for the dashboard's cards; each setter ignores an equal value, so the
 * views are signalled only on a real change.
 */
#include "app/home/dashboard_cards.h"

#include "app/models/common.h"

namespace app::home {

QString countryCodeToEmoji(const QString& code) {
  const QString upper = code.toUpper();
  if (upper.size() != 2) return code;
  QString out;
  for (QChar c : upper) {
    // For U, 0x55 - 0x41 is 0x14, which gives U+1F1FA.
    const char32_t point = 0x1F1E6 + (char32_t(c.unicode()) - 0x41);
    // These code points lie above U+FFFF and need two UTF-16 units each, so one QChar can't hold
    // the result and a flag has size 4.
    out += QString::fromUcs4(&point, 1);
  }
  return out;
}

void DashboardCards::setTraffic(const models::Traffic& total) {
  if (total == traffic_) return;
  traffic_ = total;
  emit trafficChanged();
}

void DashboardCards::setLocalIp(const std::optional<std::string>& ip) {
  if (ip == localIp_) return;
  localIp_ = ip;
  emit localIpChanged();
}

void DashboardCards::setDetection(const models::NetworkDetectionState& state) {
  if (state == detection_) return;
  detection_ = state;
  emit detectionChanged();
}

QVariantMap DashboardCards::trafficFigure(double bytes) const {
  const models::TrafficShow t = models::traffic(bytes);
  return {{"value", QString::fromStdString(t.value)}, {"unit", QString::fromStdString(t.unit)}};
}

}  // namespace app::home
