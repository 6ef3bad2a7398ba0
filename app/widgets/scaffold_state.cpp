/*
 * Holds a page scaffold's keywords, search and loading state, and signals changes to it. Keyword
 * edits pass through publishKeywords, and typed text through setSearchText, which emits search
 * even for unchanged text. On a back request the navigator asks allowPop, which spends the request
 * on ending a running search before the page may go.
 */
#include "app/widgets/scaffold_state.h"

#include <QMetaObject>

#include "app/common/navigator.h"

namespace app::widgets {

// For example, 3 actions with space 4 give {4, 4, 8}; no actions still give {8}.
std::vector<double> genActionsGaps(int count, double space) {
  std::vector<double> gaps(count > 0 ? count - 1 : 0, space);
  gaps.push_back(8);
  return gaps;
}

void CommonScaffoldState::publishKeywords(QStringList next) {
  keywords_ = std::move(next);
  emit keywordsChanged();
  reportKeywords();
}

void CommonScaffoldState::reportKeywords() {
  // Queued with its own copy of the list, so each report carries the keywords of its own change,
  // and none is delivered once this object is gone.
  QMetaObject::invokeMethod(
      this, [this, list = keywords_] { emit keywordsReported(list); }, Qt::QueuedConnection);
}

void CommonScaffoldState::addKeyword(const QString& keyword) {
  if (keywords_.contains(keyword)) return;
  publishKeywords(keywords_ + QStringList{keyword});
}

void CommonScaffoldState::deleteKeyword(const QString& keyword) {
  const qsizetype at = keywords_.indexOf(keyword);
  if (at < 0) return;
  QStringList next = keywords_;
  next.removeAt(at);
  publishKeywords(std::move(next));
}

void CommonScaffoldState::setQuery(std::optional<QString> query) {
  if (query == query_) return;
  const bool was = searching();
  query_ = std::move(query);
  if (was != searching()) emit searchChanged();
}

void CommonScaffoldState::setSearchable(bool searchable) {
  if (searchable == searchable_) return;
  searchable_ = searchable;
  setQuery(std::nullopt);
  emit searchChanged();
}

void CommonScaffoldState::enterSearch() {
  if (searchable_) setQuery(QString());
}

void CommonScaffoldState::setSearchText(const QString& text) {
  if (text != text_) {
    text_ = text;
    emit searchTextChanged();
  }
  // Outside a search the text is kept and reported, but must not start one.
  if (searching()) query_ = text;
  emit search(text);
}

void CommonScaffoldState::handleClear() {
  // The first clear empties the text; a second one, on empty text, leaves the search.
  if (!text_.isEmpty()) {
    setSearchText(QString());
  } else {
    setQuery(std::nullopt);
  }
}

void CommonScaffoldState::exitSearch() {
  setSearchText(QString());
  setQuery(std::nullopt);
}

bool CommonScaffoldState::allowPop() {
  if (!searching()) return true;
  exitSearch();
  return false;
}

void CommonScaffoldState::attachNavigator(QObject* navigator) {
  if (auto* nav = qobject_cast<common::AppNavigator*>(navigator)) nav->addPopGuard(this, [this] { return allowPop(); });
}

void CommonScaffoldState::setLoading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  emit loadingChanged();
}

void CommonScaffoldState::setMobile(bool mobile) {
  if (mobile == mobile_) return;
  mobile_ = mobile;
  emit loadingChanged();
}

}  // namespace app::widgets
