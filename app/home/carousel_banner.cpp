/*
 * Feeds the banner's view: load fetches the entries and hands them to setEntries, which drops
 * those without an image, turns the rest into maps and signals a change. A tapped link goes out
 * through openLink, which reports a refusal through the hooks.
 */
#include "app/home/carousel_banner.h"

#include <QPointer>
#include <QVariantMap>

#include "app/l10n/app_localizations.h"

namespace app::home {

std::vector<models::Carousel> shownCarousel(const std::vector<models::Carousel>& entries) {
  std::vector<models::Carousel> out;
  for (const models::Carousel& c : entries)
    if (!c.image.empty()) out.push_back(c);
  return out;
}

CarouselModel::CarouselModel(CarouselHooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

void CarouselModel::setEntries(const std::vector<models::Carousel>& entries) {
  QVariantList next;
  for (const models::Carousel& c : shownCarousel(entries))
    next.push_back(QVariantMap{{"image", QString::fromStdString(c.image)}, {"link", QString::fromStdString(c.address)}});
  // An equal list is dropped here, so a repeated load doesn't make the view rebuild.
  if (next == entries_) return;
  entries_ = std::move(next);
  emit entriesChanged();
}

void CarouselModel::load() {
  if (!hooks_.fetch) return;
  QPointer<CarouselModel> self(this);
  // A failed fetch ends in the empty handler, so the entries already held stay.
  hooks_.fetch()
      .then(this, [self](const std::vector<models::Carousel>& entries) {
        if (self) self->setEntries(entries);
      })
      .onFailed(this, [] {});
}

void CarouselModel::openLink(const QString& link) {
  if (link.isEmpty() || !hooks_.open) return;
  const LinkAttempt attempt = hooks_.open(link.toStdString());
  if (attempt.outcome == LinkAttempt::Outcome::opened || !hooks_.showError) return;
  const std::string unable = l10n::appLocalizations().lookup("unableToOpenLink").toStdString();
  // Only a failed attempt adds its error, after a colon.
  hooks_.showError(attempt.outcome == LinkAttempt::Outcome::failed ? unable + ": " + attempt.error : unable);
}

}  // namespace app::home
