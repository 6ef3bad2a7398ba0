/*
 * Turns a snapshot of the proxy state into what QML reads: a row model of the first group's nodes,
 * and maps for that group and the selector card. setSnapshot() drops equal snapshots, otherwise
 * rebuild() derives everything anew; ProxyNodes::assign() reports row changes through model
 * signals, while changed() covers the two maps. The status line runs apart from this, set by
 * latency tests and renewals whose late results are dropped once the sheet has been opened again.
 * Selection changes go to the closer, whose baseline rebuild() keeps.
 */
#include "app/proxies/proxies_view_model.h"

#include <QFuture>
#include <QPointer>

#include "app/common/base/shown_text.h"
#include "app/l10n/app_localizations.h"
#include "app/proxies/proxies_kit.h"
#include "app/providers/state.h"

namespace app::proxies {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QVariant opt(const std::optional<std::string>& s) { return s ? QVariant(q(*s)) : QVariant(); }
QVariant optDelay(const std::optional<std::int64_t>& d) { return d ? QVariant(static_cast<qlonglong>(*d)) : QVariant(); }
// The way back from opt(): an invalid or null variant becomes no value, while an empty string
// stays a value.
std::optional<std::string> optOf(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString().toStdString();
}

/// Each row's key: its name, and its occurrence after the first when a name repeats.
std::vector<QString> keysOf(const std::vector<NodeRow>& rows) {
  std::vector<QString> keys;
  keys.reserve(rows.size());
  QHash<QString, int> seen;
  for (const NodeRow& r : rows) {
    // The count before the increment is the occurrence: names A, B, A give the keys A, B and A +
    // 0x1f + "1". Keys are thus told apart even when names repeat, which the position maps in
    // assign() rely on.
    const int n = seen[r.name]++;
    keys.push_back(n == 0 ? r.name : r.name + QChar(0x1f) + QString::number(n));
  }
  return keys;
}

}  // namespace

QVariant ProxyNodes::data(const QModelIndex& index, int role) const {
  // An index outside the rows yields an invalid variant instead of reading past the vector.
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const NodeRow& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case nameRole: return r.name;
    case shownNameRole: return r.shownName;
    case typeRole: return r.type;
    case descRole: return r.desc;
    case delayRole: return r.delay;
    default: return {};
  }
}

QHash<int, QByteArray> ProxyNodes::roleNames() const {
  return {{nameRole, "name"}, {shownNameRole, "shownName"}, {typeRole, "type"}, {descRole, "desc"}, {delayRole, "delay"}};
}

// Brings the rows to `next` in four passes: remove, reorder, insert, update. Unlike a model reset,
// this lets views keep their delegates and persistent indexes for rows that stay. rows_ and keys_
// have to change together in each pass. From A, B, C to C, A, D it removes B, swaps A and C, then
// inserts D at 2. Returns false when nothing differs.
bool ProxyNodes::assign(std::vector<NodeRow> next) {
  if (next == rows_) return false;
  const int before = count();
  const std::vector<QString> nextKeys = keysOf(next);
  // Going from the end keeps the lower indexes valid while rows are erased.
  QSet<QString> inNext(nextKeys.begin(), nextKeys.end());
  // Rows that left, in runs from the end.
  for (int i = count() - 1; i >= 0;) {
    if (inNext.contains(keys_[static_cast<std::size_t>(i)])) {
      --i;
      continue;
    }
    const int last = i;
    while (i >= 0 && !inNext.contains(keys_[static_cast<std::size_t>(i)])) --i;
    // The model signal takes an inclusive range, erase() a half-open one. If rows 2 and 3 of 5
    // leave, last is 3 and i stops at 1, so 2 to 3 is announced.
    beginRemoveRows({}, i + 1, last);
    rows_.erase(rows_.begin() + i + 1, rows_.begin() + last + 1);
    keys_.erase(keys_.begin() + i + 1, keys_.begin() + last + 1);
    endRemoveRows();
  }
  // The survivors in their new order; one reordering when it changed.
  const QSet<QString> held(keys_.begin(), keys_.end());
  std::vector<QString> order;
  order.reserve(keys_.size());
  for (const QString& k : nextKeys)
    if (held.contains(k)) order.push_back(k);
  if (order != keys_) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    QHash<QString, int> at;
    for (std::size_t i = 0; i < order.size(); ++i) at.insert(order[i], static_cast<int>(i));
    std::vector<NodeRow> moved(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) moved[static_cast<std::size_t>(at.value(keys_[i]))] = std::move(rows_[i]);
    // Read after layoutAboutToBeChanged, since views may create persistent indexes in response to
    // it.
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    // keys_ still has the old order here and maps each old row to its new place, so this has to
    // run before keys_ is replaced.
    for (const QModelIndex& f : from) to.push_back(index(at.value(keys_[static_cast<std::size_t>(f.row())])));
    rows_ = std::move(moved);
    keys_ = std::move(order);
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }
  // New rows, in runs at their places.
  for (std::size_t i = 0; i < next.size();) {
    if (held.contains(nextKeys[i])) {
      ++i;
      continue;
    }
    // Going forward, everything before `first` is already in its final place, so the index in
    // `next` is also the insert position. For C, A becoming C, D, E, A the run is rows 1 to 2.
    const std::size_t first = i;
    while (i < next.size() && !held.contains(nextKeys[i])) ++i;
    beginInsertRows({}, static_cast<int>(first), static_cast<int>(i - 1));
    // Copied, not moved: the last pass still compares `next` with the rows.
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(first), next.begin() + static_cast<std::ptrdiff_t>(first),
                 next.begin() + static_cast<std::ptrdiff_t>(i));
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(first), nextKeys.begin() + static_cast<std::ptrdiff_t>(first),
                 nextKeys.begin() + static_cast<std::ptrdiff_t>(i));
    endInsertRows();
  }
  // Rows whose content changed, in runs.
  for (std::size_t i = 0; i < next.size();) {
    if (rows_[i] == next[i]) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    for (; i < next.size() && !(rows_[i] == next[i]); ++i) rows_[i] = std::move(next[i]);
    emit dataChanged(index(static_cast<int>(first)), index(static_cast<int>(i - 1)));
  }
  // Swapping some nodes for equally many others leaves the count alone and sends no countChanged.
  if (count() != before) emit countChanged();
  return true;
}

ProxiesViewModel::ProxiesViewModel(QObject* parent) : QObject(parent) {
  // The maps contain localized texts, so a new locale needs a rebuild even though the snapshot is
  // the same, which setSnapshot() would ignore.
  l10n::followLocale(this, [this] {
    rebuild();
    emit changed();
  });
}

void ProxiesViewModel::setSnapshot(ProxiesSnapshot snapshot) {
  // The state notifies more often than what the views read changes: an
  // equal snapshot builds nothing.
  if (snapshot == snapshot_) return;
  snapshot_ = std::move(snapshot);
  // Copies of the old maps show whether changed() is needed. A delay that only alters a row is
  // announced by the node model alone.
  const QVariantMap group = group_;
  const QVariantMap selector = selector_;
  rebuild();
  if (group_ != group || selector_ != selector) emit changed();
}

// Derives the rows and both maps from snapshot_ and leaves changed() to the caller. The rows come
// from the first tab group, the card from the group selectorGroupName() picks, which can be a
// different one.
void ProxiesViewModel::rebuild() {
  const ProxiesSnapshot& s = snapshot_;
  group_.clear();
  if (!s.tab.groups.empty()) {
    const models::Group& g = s.tab.groups.front();
    const std::string testUrl = g.testUrl.value_or("");
    std::vector<NodeRow> nodes;
    // Only the delay lookup falls back to the default URL; the group map keeps the group's own,
    // empty if it has none.
    nodes.reserve(g.all.size());
    // A nested group's delay is its current member's, under that group's own URL.
    const std::string realUrl = testUrl.empty() ? s.defaultTestUrl : testUrl;
    for (const models::Proxy& p : g.all) {
      const QString name = q(p.name);
      // The raw name stays beside the shown one because keysOf() builds the row keys from it.
      nodes.push_back({name, common::shownText(name), q(p.type),
                       common::shownText(q(providers::getProxyDesc(p, s.allGroups, s.selectedMap))),
                       optDelay(providers::getDelay(p.name, realUrl, s.delays, s.allGroups, s.selectedMap))});
    }
    nodes_.assign(std::move(nodes));
    // "saved" is the bare entry in selectedMap, kept apart from "selected", which
    // getSelectedProxyName() works out.
    const auto saved = s.selectedMap.find(g.name);
    group_ = {
        {"name", q(g.name)},
        {"type", q(std::string(enums::wireName(g.type)))},
        {"testUrl", q(testUrl)},
        {"selected", opt(providers::getSelectedProxyName(g.name, s.allGroups, s.selectedMap))},
        {"saved", saved ? QVariant(q(*saved)) : QVariant()},
        {"shownName", common::shownText(q(g.name))},
    };
    // Has an effect only when the first group's name differs from the last one seen, so switching
    // groups does not count as choosing a node.
    closer_.observeGroup(g.name, providers::getSelectedProxyName(g.name, s.allGroups, s.selectedMap));
  } else {
    nodes_.assign({});
  }

  std::vector<std::string> names;
  for (const auto& g : s.tab.groups) names.push_back(g.name);
  const auto cardGroup = selectorGroupName(names);
  bool hasProxies = false;
  std::optional<std::string> selected;
  std::string groupUrl;
  if (cardGroup) {
    // The card's group is looked up by name in allGroups; if it is not there, the card counts as
    // having no proxies.
    const models::Group* g = models::getGroup(s.allGroups, *cardGroup);
    hasProxies = g && !g->all.empty();
    if (g) groupUrl = g->testUrl.value_or("");
    selected = providers::getSelectedProxyName(*cardGroup, s.allGroups, s.selectedMap);
  }
  const bool showsDelay = selectorShowsDelay(hasProxies, s.subscriptionUsable, selected);
  std::optional<std::int64_t> chipDelay;
  // showsDelay is true only with a non-empty selection, so `selected` can be dereferenced below.
  if (showsDelay) {
    const std::string realUrl = groupUrl.empty() ? s.defaultTestUrl : groupUrl;
    chipDelay = providers::getDelay(*selected, realUrl, s.delays, s.allGroups, s.selectedMap);
  }
  selector_ = {
      {"group", opt(cardGroup)},
      {"usable", s.subscriptionUsable},
      {"subtitle", common::shownText(q(selectorSubtitle(hasProxies, s.subscriptionUsable, selected, s.statusMessage)))},
      {"showsDelay", showsDelay},
      {"delay", optDelay(chipDelay)},
      {"alert", common::shownText(q(subscriptionAlertText(s.statusMessage)))},
  };
}

QString ProxiesViewModel::storageKey() const {
  if (snapshot_.tab.groups.empty()) return {};
  return q(pageStorageKey(snapshot_.profileId, snapshot_.tab.groups.front().name));
}

QVariantMap ProxiesViewModel::statusLine() const {
  if (!statusLine_) return {};
  // messageKind() folds unknown kinds into information, so a kind of 7 reaches QML as 0.
  return {{"text", common::shownText(q(statusLine_->text))}, {"kind", static_cast<int>(messageKind(statusLine_->kind))}};
}

void ProxiesViewModel::setStatusLine(std::optional<MessageData> line) {
  // An equal line sends no signal, so showing the same message twice notifies once.
  if (line == statusLine_) return;
  statusLine_ = std::move(line);
  emit statusLineChanged();
}

// Returns -1 for "do not jump", when there is no group or the grid cannot scroll. With positive
// row heights a real target is above zero, so the two cannot be confused.
double ProxiesViewModel::scrollTarget(double maxOffset) const {
  if (snapshot_.tab.groups.empty()) return -1;
  const models::Group& g = snapshot_.tab.groups.front();
  const auto selected = providers::getSelectedProxyName(g.name, snapshot_.allGroups, snapshot_.selectedMap);
  // The namespace is spelled out because this method's own name hides the free function.
  const auto target = proxies::scrollTarget(selectedIndex(g.all, selected), columns(), itemHeight(), maxOffset);
  return target.value_or(-1);
}

void ProxiesViewModel::sheetOpened() {
  // A new number makes results still on their way from an earlier opening stale. A test started at
  // opening 4 finds 5 here and leaves the status line alone.
  ++opening_;
  setStatusLine(std::nullopt);
}

void ProxiesViewModel::testGroup() {
  if (!actions_ || snapshot_.tab.groups.empty()) return;
  const auto& groups = snapshot_.tab.groups;
  // Tests the tab's current group, or the first one when no current name is set or no group has
  // it.
  const models::Group* g = snapshot_.tab.currentGroupName ? models::getGroup(groups, *snapshot_.tab.currentGroupName)
                                                          : nullptr;
  if (!g) g = &groups.front();
  const l10n::AppLocalizations texts;
  setStatusLine(MessageData{texts.testingNodeLatency().toStdString(), 3});
  std::vector<std::string> names;
  for (const auto& p : g->all) names.push_back(p.name);
  // Captured by value, to be compared with opening_ when the test ends.
  const int opening = opening_;
  QPointer<ProxiesViewModel> self(this);
  // Passing `this` as context runs the continuation in this object's thread, where the status line
  // may be changed.
  actions_->delayTest(names, g->testUrl).then(this, [self, opening] {
    if (!self || self->opening_ != opening) return;
    self->setStatusLine(MessageData{l10n::AppLocalizations().nodeTestCompleted().toStdString(), 1});
  });
}

void ProxiesViewModel::renew() {
  if (!renew_) return;
  const l10n::AppLocalizations texts;
  setStatusLine(MessageData{texts.updateNodeSubscription().toStdString(), 3});
  const int opening = opening_;
  QPointer<ProxiesViewModel> self(this);
  renew_()
      .then(this, [self, opening](const std::optional<MessageData>& line) {
        // The result replaces the progress line; a result without a message clears it.
        if (self && self->opening_ == opening) self->setStatusLine(line);
      })
      .onFailed(this, [self, opening] {
        if (self && self->opening_ == opening) {
          self->setStatusLine(MessageData{l10n::AppLocalizations().updateNodeSubscriptionError().toStdString(), 2});
        }
      });
}

bool ProxiesViewModel::selectionChanged(const QVariant& previous, const QVariant& next) {
  // Converted first, so an undefined or null value from QML counts as no selection and does not
  // close the sheet.
  return closer_.onSelectionChanged(optOf(previous), optOf(next));
}

}  // namespace app::proxies
