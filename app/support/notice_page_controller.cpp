/*
 * Fetches the panel's notices, keeps those marked to show and hands them to the page as a list of
 * maps. A fetch first passes the spacing gate, then sets the loading flags and starts the request;
 * the reply either replaces the notices and their card states together or sets an error text. The
 * maps are built anew from both vectors at each read, so `changed` is all the page needs to hear
 * after any change of state.
 */
#include "app/support/notice_page_controller.h"

#include <QPointer>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "app/api/panel_client.h"
#include "app/common/base/shown_text.h"
#include "app/home/links.h"
#include "app/l10n/app_localizations.h"
#include "app/pages/account_services.h"
#include "app/support/formats.h"

namespace app::support {

namespace {

using Json = nlohmann::ordered_json;

const Json& member(const Json& o, const char* key) {
  // One static null serves as the result for a missing key, so a reference can be returned without
  // pointing at a temporary. Callers see a non-object, an absent key and an explicit null alike.
  static const Json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

/// Listed for true and 1; hidden for false, other integers and none; another
/// type fails the whole fetch.
bool shown(const Json& notice) {
  const Json& v = member(notice, "show");
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // The JSON parser stores non-negative integers as unsigned, so 1 from the panel takes the first
  // branch and -1 the second.
  if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<std::uint64_t>() == 1 : v.get<std::int64_t>() == 1;
  throw std::runtime_error("show: expected a boolean or an integer");
}

/// A text member; a value of another type counts as absent.
std::optional<QString> text(const Json& notice, const char* key) {
  const Json& v = member(notice, key);
  if (!v.is_string()) return std::nullopt;
  return QString::fromStdString(v.get<std::string>());
}

std::vector<Notice> listed(const Json& list) {
  std::vector<Notice> out;
  // Data that is not an array gives an empty list, not an error.
  if (!list.is_array()) return out;
  for (const Json& n : list) {
    if (!shown(n)) continue;
    Notice notice;
    // Stays empty when absent, so that `notices` can put in the localized title at read time.
    notice.title = text(n, "title");
    notice.content = text(n, "content").value_or(QString());
    notice.imgUrl = text(n, "img_url").value_or(QString());
    const Json& at = member(n, "created_at");
    // `is_number_integer` also holds for unsigned values, hence the second test. A number above
    // INT64_MAX, a fraction or a string leaves the date unset.
    if (at.is_number_integer() && !at.is_number_unsigned()) notice.createdAt = at.get<std::int64_t>();
    else if (at.is_number_unsigned() && at.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) notice.createdAt = std::int64_t(at.get<std::uint64_t>());
    out.push_back(std::move(notice));
  }
  return out;
}

}  // namespace

NoticePageController::NoticePageController(QObject* parent) : NoticePageController(supportServices(), parent) {}

NoticePageController::NoticePageController(SupportServices services, QObject* parent)
    : QObject(parent), s_(std::move(services)) {
  // The fallback title and the time texts are made in `notices`, so a signal is enough to have
  // them read again in the new language.
  l10n::followLocale(this, &NoticePageController::changed);
}

bool NoticePageController::expanded(int position) const {
  // A position without a stored state counts as collapsed.
  return position >= 0 && std::size_t(position) < expanded_.size() && expanded_[std::size_t(position)];
}

QVariantList NoticePageController::notices() const {
  QVariantList out;
  for (std::size_t i = 0; i < notices_.size(); ++i) {
    const Notice& n = notices_[i];
    out.push_back(QVariantMap{
        {"title", common::shownText(n.title.value_or(l10n::appLocalizations().noticeCenter()))},
        {"hasTitle", n.title.has_value()},
        {"content", n.content},
        {"imgUrl", n.imgUrl},
        {"hasDate", n.createdAt.has_value()},
        {"date", n.createdAt ? dayText(*n.createdAt) : QString()},
        {"expanded", expanded(int(i))},
    });
  }
  return out;
}

void NoticePageController::fetchNotices() {
  if (!s_.complete()) return;
  // Comes before any state changes, so a refused fetch leaves the list or the error as it was.
  // After a start at 0 ms, 1999 is refused and 2000 accepted.
  if (!starts_.accept(s_.now())) return s_.notify(l10n::appLocalizations().noRefresh(), Tone::plain);
  loading_ = refreshing_ = true;
  errorText_.reset();
  emit changed();
  // The reply can arrive after the page and its controller are gone; the guarded pointer is then
  // null and the reply is dropped.
  pages::whenDone(s_.panel->fetchNotices(), [self = QPointer(this)](const api::Result<Json>& r) {
    if (!self) return;
    self->loading_ = self->refreshing_ = false;
    try {
      // A failed request is thrown so that it shares the handler with a malformed notice.
      if (!r) throw std::runtime_error(r.error());
      // The new list is complete before it is assigned, so a throw from `shown` halfway leaves
      // `notices_` and `expanded_` untouched.
      self->notices_ = listed(r.data.value_or(Json::array()));
      self->expanded_.assign(self->notices_.size(), false);
    } catch (const std::exception& e) {
      // The earlier list stays, hidden behind the error.
      self->errorText_ = pages::shownError(e.what());
    }
    emit self->changed();
  });
}

void NoticePageController::toggleExpanded(int position) {
  if (position < 0 || std::size_t(position) >= notices_.size()) return;
  // The index below needs an entry for every notice; added ones start collapsed.
  if (expanded_.size() < notices_.size()) expanded_.resize(notices_.size(), false);
  expanded_[std::size_t(position)] = !expanded_[std::size_t(position)];
  emit changed();
}

void NoticePageController::openLink(const QString& link) { (void)home::openExternalLink(link.toStdString()); }

QVariantMap NoticePageController::contentStyles(const QColor& onSurface, const QColor& primary, double headlineSmall,
                                                double titleLarge, double titleMedium) {
  // Headings differ only in size and margins. A theme size of 0 or less takes the fallback: sizes
  // 0, 22 and 15 give 24, 22 and 15.
  auto heading = [&](double size, double above, double below) {
    return QVariantMap{{"fontSize", size}, {"weight", 700}, {"color", onSurface}, {"marginTop", above}, {"marginBottom", below}};
  };
  return {
      {"body", QVariantMap{{"fontSize", 14}, {"color", onSurface}}},
      {"a", QVariantMap{{"color", primary}, {"underline", true}, {"weight", 500}}},
      {"p", QVariantMap{{"marginBottom", 8}}},
      {"strong", QVariantMap{{"weight", 700}, {"color", primary}}},
      {"b", QVariantMap{{"weight", 700}}},
      {"h1", heading(headlineSmall > 0 ? headlineSmall : 24, 16, 8)},
      {"h2", heading(titleLarge > 0 ? titleLarge : 20, 12, 6)},
      {"h3", heading(titleMedium > 0 ? titleMedium : 16, 8, 4)},
  };
}

}  // namespace app::support
