#include "app/proxies/proxies_view_model.h"

#include <QFuture>
#include <QPointer>

#include "app/l10n/app_localizations.h"
#include "app/proxies/proxies_kit.h"
#include "app/providers/state.h"

namespace app::proxies {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QVariant opt(const std::optional<std::string>& s) { return s ? QVariant(q(*s)) : QVariant(); }
QVariant optDelay(const std::optional<std::int64_t>& d) { return d ? QVariant(static_cast<qlonglong>(*d)) : QVariant(); }
std::optional<std::string> optOf(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return v.toString().toStdString();
}

}  // namespace

ProxiesViewModel::ProxiesViewModel(QObject* parent) : QObject(parent) {
  l10n::followLocale(this, [this] {
    rebuild();
    emit changed();
  });
}

void ProxiesViewModel::setSnapshot(ProxiesSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  rebuild();
  emit changed();
}

void ProxiesViewModel::rebuild() {
  const ProxiesSnapshot& s = snapshot_;
  group_.clear();
  if (!s.tab.groups.empty()) {
    const models::Group& g = s.tab.groups.front();
    const std::string testUrl = g.testUrl.value_or("");
    QVariantList nodes;
    for (const models::Proxy& p : g.all) {
      // A nested group's delay is its current member's, under that group's own URL.
      const std::string realUrl = testUrl.empty() ? s.defaultTestUrl : testUrl;
      nodes.push_back(QVariantMap{
          {"name", q(p.name)},
          {"type", q(p.type)},
          {"desc", q(providers::getProxyDesc(p, s.allGroups, s.selectedMap))},
          {"delay", optDelay(providers::getDelay(p.name, realUrl, s.delays, s.allGroups, s.selectedMap))},
      });
    }
    const auto saved = s.selectedMap.find(g.name);
    group_ = {
        {"name", q(g.name)},
        {"type", q(std::string(enums::wireName(g.type)))},
        {"testUrl", q(testUrl)},
        {"selected", opt(providers::getSelectedProxyName(g.name, s.allGroups, s.selectedMap))},
        {"saved", saved ? QVariant(q(*saved)) : QVariant()},
        {"nodes", nodes},
    };
    closer_.observeGroup(g.name, providers::getSelectedProxyName(g.name, s.allGroups, s.selectedMap));
  }

  std::vector<std::string> names;
  for (const auto& g : s.tab.groups) names.push_back(g.name);
  const auto cardGroup = selectorGroupName(names);
  bool hasProxies = false;
  std::optional<std::string> selected;
  std::string groupUrl;
  if (cardGroup) {
    const models::Group* g = models::getGroup(s.allGroups, *cardGroup);
    hasProxies = g && !g->all.empty();
    if (g) groupUrl = g->testUrl.value_or("");
    selected = providers::getSelectedProxyName(*cardGroup, s.allGroups, s.selectedMap);
  }
  const bool showsDelay = selectorShowsDelay(hasProxies, s.subscriptionUsable, selected);
  std::optional<std::int64_t> chipDelay;
  if (showsDelay) {
    const std::string realUrl = groupUrl.empty() ? s.defaultTestUrl : groupUrl;
    chipDelay = providers::getDelay(*selected, realUrl, s.delays, s.allGroups, s.selectedMap);
  }
  selector_ = {
      {"group", opt(cardGroup)},
      {"usable", s.subscriptionUsable},
      {"subtitle", q(selectorSubtitle(hasProxies, s.subscriptionUsable, selected, s.statusMessage))},
      {"showsDelay", showsDelay},
      {"delay", optDelay(chipDelay)},
      {"alert", q(subscriptionAlertText(s.statusMessage))},
  };
}

QString ProxiesViewModel::storageKey() const {
  if (snapshot_.tab.groups.empty()) return {};
  return q(pageStorageKey(snapshot_.profileId, snapshot_.tab.groups.front().name));
}

QVariantMap ProxiesViewModel::statusLine() const {
  if (!statusLine_) return {};
  return {{"text", q(statusLine_->text)}, {"kind", static_cast<int>(messageKind(statusLine_->kind))}};
}

void ProxiesViewModel::setStatusLine(std::optional<MessageData> line) {
  if (line == statusLine_) return;
  statusLine_ = std::move(line);
  emit statusLineChanged();
}

double ProxiesViewModel::scrollTarget(double maxOffset) const {
  if (snapshot_.tab.groups.empty()) return -1;
  const models::Group& g = snapshot_.tab.groups.front();
  const auto selected = providers::getSelectedProxyName(g.name, snapshot_.allGroups, snapshot_.selectedMap);
  const auto target = proxies::scrollTarget(selectedIndex(g.all, selected), columns(), itemHeight(), maxOffset);
  return target.value_or(-1);
}

void ProxiesViewModel::sheetOpened() {
  ++opening_;
  setStatusLine(std::nullopt);
}

void ProxiesViewModel::testGroup() {
  if (!actions_ || snapshot_.tab.groups.empty()) return;
  const auto& groups = snapshot_.tab.groups;
  const models::Group* g = snapshot_.tab.currentGroupName ? models::getGroup(groups, *snapshot_.tab.currentGroupName)
                                                          : nullptr;
  if (!g) g = &groups.front();
  const l10n::AppLocalizations texts;
  setStatusLine(MessageData{texts.testingNodeLatency().toStdString(), 3});
  std::vector<std::string> names;
  for (const auto& p : g->all) names.push_back(p.name);
  const int opening = opening_;
  QPointer<ProxiesViewModel> self(this);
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
        if (self && self->opening_ == opening) self->setStatusLine(line);
      })
      .onFailed(this, [self, opening] {
        if (self && self->opening_ == opening) {
          self->setStatusLine(MessageData{l10n::AppLocalizations().updateNodeSubscriptionError().toStdString(), 2});
        }
      });
}

bool ProxiesViewModel::selectionChanged(const QVariant& previous, const QVariant& next) {
  return closer_.onSelectionChanged(optOf(previous), optOf(next));
}

}  // namespace app::proxies
