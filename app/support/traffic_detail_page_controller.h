#pragma once

// The account's traffic records, one card per day: the rate the server
// counted with (shown, not applied) and the upload, download and total.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <optional>
#include <vector>

#include "app/models/traffic_log.h"
#include "app/support/support_services.h"

namespace app::support {

class TrafficDetailPageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  /// [{day, rate ("Magnification:1.0x"), serverRate ("1.0"), upload, download, total}] in the panel's order.
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

 public:
  /// The title bar's refresh stays busy this long after its fetch.
  static constexpr std::chrono::milliseconds kRefreshPause{500};

  explicit TrafficDetailPageController(QObject* parent = nullptr);
  explicit TrafficDetailPageController(SupportServices services, QObject* parent = nullptr);
  ~TrafficDetailPageController() override;

  bool loading() const { return loading_; }
  bool hasError() const { return errorText_.has_value(); }
  QString errorText() const { return errorText_.value_or(QString()); }
  QVariantList records() const;
  bool refreshing() const { return refreshing_; }

  /// Loads the records; also Retry and the pull.
  Q_INVOKABLE void fetchTrafficLogs();
  /// The title bar's refresh: a fetch, then the pause; ignored while busy.
  Q_INVOKABLE void refresh();

 signals:
  void changed();

 private:
  void fetchThen(std::function<void()> then);

  SupportServices s_;
  bool loading_ = true;
  std::optional<QString> errorText_;
  std::vector<models::TrafficLog> records_;
  bool refreshing_ = false;
  std::uint64_t pause_ = 0;
};

}  // namespace app::support
