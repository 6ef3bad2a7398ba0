#pragma once

// The dashboard's banner entries: fetched from the remote configuration when
// asked (the dashboard asks 500 ms after it is set up), only those with an
// image kept; a tap opens an entry's link outside the app, a link that cannot
// be opened shows "Unable to open link".

#include <QFuture>
#include <QObject>
#include <QVariantList>

#include <functional>
#include <string>
#include <vector>

#include "app/home/links.h"
#include "app/models/remote_config.h"

namespace app::home {

/// The entries with an image, in order.
std::vector<models::Carousel> shownCarousel(const std::vector<models::Carousel>& entries);

struct CarouselHooks {
  /// The configuration's "Carousel" entries; a failed future shows no banner.
  std::function<QFuture<std::vector<models::Carousel>>()> fetch;
  /// Opens a link outside the app: opened, cannot be opened, or failed with why.
  std::function<LinkAttempt(const std::string&)> open;
  /// Shows a short error text (the snack bar).
  std::function<void(const std::string&)> showError;
};

class CarouselModel : public QObject {
  Q_OBJECT
  /// Maps of image and link.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)

 public:
  explicit CarouselModel(CarouselHooks hooks, QObject* parent = nullptr);

  const QVariantList& entries() const { return entries_; }
  void setEntries(const std::vector<models::Carousel>& entries);

  Q_INVOKABLE void load();
  /// An empty link does nothing.
  Q_INVOKABLE void openLink(const QString& link);

 signals:
  void entriesChanged();

 private:
  CarouselHooks hooks_;
  QVariantList entries_;
};

}  // namespace app::home
