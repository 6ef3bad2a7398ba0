#pragma once

// The state of the app's page frame: the keyword chips, the search mode of
// the app bar and what back and close do in it, and whether the loading bar
// shows. The frame in QML only binds to it and forwards presses.

#include <QObject>
#include <QStringList>

#include <optional>
#include <vector>

namespace app::widgets {

/// The widths of the boxes that `genActions` puts after each of `count` action views: `space` between them, 8 after the last.
std::vector<double> genActionsGaps(int count, double space = 4);

class CommonScaffoldState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList keywords READ keywords NOTIFY keywordsChanged)
  Q_PROPERTY(bool searchable READ searchable WRITE setSearchable NOTIFY searchChanged)
  Q_PROPERTY(bool searching READ searching NOTIFY searchChanged)
  Q_PROPERTY(QString searchText READ searchText NOTIFY searchTextChanged)
  Q_PROPERTY(bool loading READ loading WRITE setLoading NOTIFY loadingChanged)
  Q_PROPERTY(bool mobile READ mobile WRITE setMobile NOTIFY loadingChanged)
  Q_PROPERTY(bool loadingBarVisible READ loadingBarVisible NOTIFY loadingChanged)

 public:
  explicit CommonScaffoldState(QObject* parent = nullptr) : QObject(parent) {}

  const QStringList& keywords() const { return keywords_; }
  /// Appends a keyword not yet in the list.
  Q_INVOKABLE void addKeyword(const QString& keyword);
  /// Removes the first occurrence of a keyword in the list.
  Q_INVOKABLE void deleteKeyword(const QString& keyword);
  /// Hands the current list to the page after the frame, as after a change (the frame's first display).
  Q_INVOKABLE void reportKeywords();

  /// Whether the page passed a search state; a change takes that state's mode (not searching).
  bool searchable() const { return searchable_; }
  void setSearchable(bool searchable);
  bool searching() const { return query_.has_value(); }
  QString searchText() const { return text_; }
  /// The search button: enters search mode with an empty query.
  Q_INVOKABLE void enterSearch();
  /// The field's text changed: reported to the page.
  Q_INVOKABLE void setSearchText(const QString& text);
  /// The close button: clears a non-empty field (reporting ""), else leaves search mode.
  Q_INVOKABLE void handleClear();
  /// The arrow-back button: clears the field, reports "", leaves search mode.
  Q_INVOKABLE void exitSearch();
  /// A back request through the route's pop handling: while searching it
  /// leaves search mode and refuses; otherwise it allows the pop.
  Q_INVOKABLE bool allowPop();
  /// Asks `navigator` (an AppNavigator) to consult `allowPop` on back requests to the page now on top.
  Q_INVOKABLE void attachNavigator(QObject* navigator);

  bool loading() const { return loading_; }
  void setLoading(bool loading);
  bool mobile() const { return mobile_; }
  void setMobile(bool mobile);
  /// The global loading flag on the mobile layout only.
  bool loadingBarVisible() const { return loading_ && mobile_; }

 signals:
  void keywordsChanged();
  /// After each change of the list, queued so that it runs after the frame that shows it.
  void keywordsReported(const QStringList& keywords);
  void searchChanged();
  void searchTextChanged();
  /// The page's onSearch.
  void search(const QString& text);
  void loadingChanged();

 private:
  void publishKeywords(QStringList next);
  void setQuery(std::optional<QString> query);

  QStringList keywords_;
  bool searchable_ = false;
  std::optional<QString> query_;
  QString text_;
  bool loading_ = false;
  bool mobile_ = false;
};

}  // namespace app::widgets
