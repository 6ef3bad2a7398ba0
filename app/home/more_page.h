#pragma once

// The "More" page: the operator's links file (named by the remote
// configuration's "More"), read strictly, fetched at set-up, on pull and by
// the refresh and retry buttons (these two refuse a refresh within 1000 ms of
// the last one they accepted); in each group only the links marked
// "needConnected" are shown, and a group without one is left out.

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/home/links.h"
#include "app/l10n/table_message.h"

namespace app::home {

struct MoreLink {
  std::string text;
  std::string icon;  // empty: the tile has no picture
  std::string link;
  bool needConnected = false;  // missing or null: false
  bool operator==(const MoreLink&) const = default;
};
struct MoreLinkGroup {
  std::string name;
  std::vector<MoreLink> list;
  bool operator==(const MoreLinkGroup&) const = default;
};
struct MoreLinkConfig {
  std::vector<MoreLinkGroup> groups;
  bool operator==(const MoreLinkConfig&) const = default;
};

/// The links file: a JSON object whose required keys all have their types;
/// anything else fails with a text naming the place.
std::expected<MoreLinkConfig, std::string> readMoreLinks(const QByteArray& text);

/// Tiles per row for a section `width` wide: 8 above 1200, 6 above 900, 4 above 600, 3 above 400, else 2.
int moreTilesPerRow(double width);
/// (width − 4 − (tiles − 1) × 8) ÷ tiles.
double moreTileWidth(double width);

/// What one fetch gave: a status and body, or the failure's text.
struct MoreReply {
  int status = 0;
  QByteArray body;
  std::optional<std::string> error;
};

struct MorePageHooks {
  /// The configuration's "More" address; none or empty when not configured.
  std::function<std::optional<std::string>()> moreUrl;
  /// GETs the address with a client of its own (no panel headers), 10 s receive time-out.
  std::function<QFuture<MoreReply>(const std::string& url)> fetch;
  std::function<LinkAttempt(const std::string& url)> open;
  std::function<void(const std::string& text, int ms)> showSnack;
  std::function<void(const std::string& line)> log;
  std::function<qint64()> nowMs;
};

class MorePageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  /// True when no file is held or it has no group.
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  /// The shown groups: maps of name and links (maps of text, icon, link).
  Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)

 public:
  explicit MorePageModel(MorePageHooks hooks, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  QString error() const { return l10n::textOf(error_); }
  bool hasError() const { return error_.has_value(); }
  bool empty() const { return !config_ || config_->groups.empty(); }
  QVariantList groups() const;

  /// The fetch of set-up and pull-to-refresh.
  Q_INVOKABLE void load();
  /// The refresh and retry buttons: refused within 1000 ms of the last accepted one.
  Q_INVOKABLE void refreshWithDebounce();
  Q_INVOKABLE void openLink(const QString& link);
  Q_INVOKABLE int tilesPerRow(double width) const { return moreTilesPerRow(width); }
  Q_INVOKABLE double tileWidth(double width) const { return moreTileWidth(width); }

 signals:
  void changed();

 private:
  void fail(const std::string& text);

  MorePageHooks hooks_;
  std::optional<MoreLinkConfig> config_;
  bool loading_ = true;
  std::optional<l10n::TableMessage> error_;
  std::optional<qint64> lastRefresh_;
};

}  // namespace app::home
