#pragma once

// What the traffic, intranet-address and network-detection cards show, as
// one object the dashboard binds to: the engine's running totals, the local
// address (none while it is looked up, empty when there is none) and the
// detection state. The app feeds it from its providers.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <string>

#include "app/models/core.h"
#include "app/models/selector.h"

namespace app::home {

/// The flag of a two-letter country code: each letter as its regional
/// indicator (A is U+1F1E6). A code that is not two characters once upper-cased comes back unchanged.
QString countryCodeToEmoji(const QString& code);

class DashboardCards : public QObject {
  Q_OBJECT
  Q_PROPERTY(double up READ up NOTIFY trafficChanged)
  Q_PROPERTY(double down READ down NOTIFY trafficChanged)
  /// 0 while the address is looked up, 1 when there is none, 2 with `localIp`.
  Q_PROPERTY(int localIpState READ localIpState NOTIFY localIpChanged)
  Q_PROPERTY(QString localIp READ localIp NOTIFY localIpChanged)
  Q_PROPERTY(bool detectionLoading READ detectionLoading NOTIFY detectionChanged)
  Q_PROPERTY(bool hasIpInfo READ hasIpInfo NOTIFY detectionChanged)
  Q_PROPERTY(QString ip READ ip NOTIFY detectionChanged)
  Q_PROPERTY(QString countryCode READ countryCode NOTIFY detectionChanged)

 public:
  using QObject::QObject;

  void setTraffic(const models::Traffic& total);
  void setLocalIp(const std::optional<std::string>& ip);
  void setDetection(const models::NetworkDetectionState& state);

  double up() const { return traffic_.up; }
  double down() const { return traffic_.down; }
  int localIpState() const { return !localIp_ ? 0 : localIp_->empty() ? 1 : 2; }
  QString localIp() const { return QString::fromStdString(localIp_.value_or("")); }
  bool detectionLoading() const { return detection_.isLoading; }
  bool hasIpInfo() const { return detection_.ipInfo.has_value(); }
  QString ip() const { return detection_.ipInfo ? QString::fromStdString(detection_.ipInfo->ip) : QString(); }
  QString countryCode() const { return detection_.ipInfo ? QString::fromStdString(detection_.ipInfo->countryCode) : QString(); }

  /// A byte count as {value, unit}: 1536 gives "1.5" and "KB".
  Q_INVOKABLE QVariantMap trafficFigure(double bytes) const;
  Q_INVOKABLE QString flag(const QString& code) const { return countryCodeToEmoji(code); }
  /// The detection card's information button: the "tip" dialog with one button.
  Q_INVOKABLE void showDetectionTip() const {
    if (showTip_) showTip_();
  }
  void setShowTip(std::function<void()> show) { showTip_ = std::move(show); }

 signals:
  void trafficChanged();
  void localIpChanged();
  void detectionChanged();

 private:
  models::Traffic traffic_;
  std::optional<std::string> localIp_;
  models::NetworkDetectionState detection_;
  std::function<void()> showTip_;
};

}  // namespace app::home
