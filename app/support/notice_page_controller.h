#pragma once

// The notice centre: the panel's notices marked to show, each a card that
// expands to its body. Fetches are spaced 2 s apart from their start; every
// card is collapsed after a successful one.

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <optional>
#include <vector>

#include "app/support/support_services.h"

namespace app::support {

/// One listed notice as the page reads it.
struct Notice {
  std::optional<QString> title;
  QString content;
  QString imgUrl;
  std::optional<std::int64_t> createdAt;
  bool operator==(const Notice&) const = default;
};

class NoticePageController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  /// [{title, hasTitle, content, imgUrl, date, hasDate, expanded}] in the panel's order.
  Q_PROPERTY(QVariantList notices READ notices NOTIFY changed)

 public:
  static constexpr std::chrono::milliseconds kSpacing{2000};

  explicit NoticePageController(QObject* parent = nullptr);
  explicit NoticePageController(SupportServices services, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool refreshing() const { return refreshing_; }
  bool hasError() const { return errorText_.has_value(); }
  QString errorText() const { return errorText_.value_or(QString()); }
  QVariantList notices() const;
  bool expanded(int position) const;

  /// Loads the notices; also the refresh action, the pull and Retry.
  Q_INVOKABLE void fetchNotices();
  Q_INVOKABLE void toggleExpanded(int position);
  /// A link tapped in a body: web pages and mail open outside the app, any
  /// other address does nothing.
  Q_INVOKABLE static void openLink(const QString& link);
  /// The list's side padding at a window width.
  Q_INVOKABLE static double sidePadding(double windowWidth) { return windowWidth < 600 ? 12 : 16; }
  /// The renderer's tag table of the page's bodies.
  Q_INVOKABLE static QVariantMap contentStyles(const QColor& onSurface, const QColor& primary, double headlineSmall,
                                               double titleLarge, double titleMedium);

 signals:
  void changed();

 private:
  SupportServices s_;
  bool loading_ = true;
  bool refreshing_ = false;
  std::optional<QString> errorText_;
  std::vector<Notice> notices_;
  std::vector<bool> expanded_;
  // Counted from each fetch's start, whatever its outcome.
  ActionSpacing starts_{kSpacing};
};

}  // namespace app::support
