#pragma once

// The state the proxies sheet and the node selector card draw: the first
// shown group with its nodes (description, delay and test URL of each), the
// columns, card type and row height, the card's group, subtitle and chip, and
// the sheet's status line with its two header actions.

#include <QAbstractListModel>
#include <QFuture>
#include <QObject>
#include <QVariant>

#include <functional>
#include <optional>
#include <string>

#include "app/models/app.h"
#include "app/models/config.h"
#include "app/models/core.h"
#include "app/models/selector.h"
#include "app/proxies/proxies_view.h"

namespace app::proxies {

class ProxyActions;

/// What the views read, as one value.
struct ProxiesSnapshot {
  models::ProxiesTabState tab;  // the groups to show for the mode, columns, card type, current group
  std::vector<models::Group> allGroups;
  models::StringMap selectedMap;
  models::DelayMap delays;
  std::string defaultTestUrl;
  std::optional<std::string> profileId;
  bool subscriptionUsable = true;
  std::optional<std::string> statusMessage;
  LineHeights lines{20, 16, 16};
  bool operator==(const ProxiesSnapshot&) const = default;
};

/// One node card of the grid: its name (whole, for choosing it), the name
/// and description as shown (cut), its type and its delay (null: none).
struct NodeRow {
  QString name;
  QString shownName;
  QString type;
  QString desc;
  QVariant delay;
  bool operator==(const NodeRow&) const = default;
};

/// The nodes of the first shown group, as the grid's model. A new list is
/// taken in place: rows that left are removed, new ones inserted, the
/// survivors reordered when their order changed and changed rows told, so
/// the view keeps every delegate it can and never gets a new model.
class ProxyNodes final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { nameRole = Qt::UserRole + 1, shownNameRole, typeRole, descRole, delayRole };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count(); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<NodeRow>& rows() const { return rows_; }
  /// Takes `next`; false (and nothing told) when it equals the rows held.
  bool assign(std::vector<NodeRow> next);

 signals:
  void countChanged();

 private:
  std::vector<NodeRow> rows_;
  std::vector<QString> keys_;  // a row's name, with its occurrence when a name repeats
};

class ProxiesViewModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(QVariantMap group READ group NOTIFY changed)
  Q_PROPERTY(int columns READ columns NOTIFY changed)
  Q_PROPERTY(int cardType READ cardType NOTIFY changed)
  Q_PROPERTY(double itemHeight READ itemHeight NOTIFY changed)
  Q_PROPERTY(QString storageKey READ storageKey NOTIFY changed)
  Q_PROPERTY(QVariantMap selector READ selector NOTIFY changed)
  Q_PROPERTY(QVariantMap statusLine READ statusLine NOTIFY statusLineChanged)
  /// The grid's model: the nodes of the first shown group.
  Q_PROPERTY(QObject* nodes READ nodeModel CONSTANT)

 public:
  explicit ProxiesViewModel(QObject* parent = nullptr);

  void setActions(ProxyActions* actions) { actions_ = actions; }
  void setSnapshot(ProxiesSnapshot snapshot);
  const ProxiesSnapshot& snapshot() const { return snapshot_; }

  bool empty() const { return snapshot_.tab.groups.empty(); }
  QVariantMap group() const { return group_; }
  ProxyNodes& nodes() { return nodes_; }
  QObject* nodeModel() { return &nodes_; }
  int columns() const { return static_cast<int>(std::max<std::int64_t>(snapshot_.tab.columns, 1)); }
  int cardType() const { return static_cast<int>(snapshot_.tab.proxyCardType); }
  double itemHeight() const { return proxies::itemHeight(snapshot_.tab.proxyCardType, snapshot_.lines); }
  QString storageKey() const;
  QVariantMap selector() const { return selector_; }
  /// {text, kind} or empty.
  QVariantMap statusLine() const;
  void setStatusLine(std::optional<MessageData> line);

  /// Where the grid of the first group jumps to show its selected node; -1 when it stays.
  Q_INVOKABLE double scrollTarget(double maxOffset) const;
  /// A new opening of the sheet: no status line.
  Q_INVOKABLE void sheetOpened();
  /// The latency button: the current group (else the first shown) tested whole.
  Q_INVOKABLE void testGroup();
  /// The renew button; the routine is the app's (`setRenew`).
  Q_INVOKABLE void renew();
  /// The selected node of the first shown group changed: true when the sheet should close.
  Q_INVOKABLE bool selectionChanged(const QVariant& previous, const QVariant& next);
  Q_INVOKABLE void closeHandled() { closer_.done(); }

  /// The renewal: its outcome line (none clears the line); a failure it did
  /// not report itself is an exception.
  void setRenew(std::function<QFuture<std::optional<MessageData>>()> renew) { renew_ = std::move(renew); }

 signals:
  void changed();
  void statusLineChanged();

 private:
  void rebuild();

  ProxyActions* actions_ = nullptr;
  ProxiesSnapshot snapshot_;
  QVariantMap group_;
  QVariantMap selector_;
  ProxyNodes nodes_;
  std::optional<MessageData> statusLine_;
  SelectionCloser closer_;
  std::function<QFuture<std::optional<MessageData>>()> renew_;
  // Bumped at every opening: late results of an earlier opening are dropped.
  int opening_ = 0;
};

}  // namespace app::proxies
