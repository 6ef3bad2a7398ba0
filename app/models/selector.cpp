/*
 * Gives the view-state records their text forms and hashes, and implements the navigation index
 * lookup and the log filter. Apart from NavigationItem, a fieldsOf overload lists a record's names
 * and values once; toString and hash pass that list to recordText and recordHash, which unpack it
 * into the text helpers, so both cover the same fields. NavigationItem builds both by hand because
 * its icon and builder need their own wording. Records nested in others show inside the outer
 * text, so changing an item's text also changes the text of the states holding it.
 */
#include "app/models/selector.h"

#include <QString>
#include <tuple>

namespace app::models {

namespace {

// A record's field: its name and the value it shows.
template <class T>
struct Shown {
  const char* name;
  // A reference, not a copy: a list from fieldsOf must not outlive the record it was made from.
  // toString and hash meet this by using the list within one expression.
  const T& value;
};
template <class T>
Shown(const char*, const T&) -> Shown<T>;

// A record's name and its fields, listed once for both its text form and its
// hash.
template <class... T>
struct ShownRecord {
  const char* type;
  std::tuple<Shown<T>...> fields;
  explicit ShownRecord(const char* type, Shown<T>... fields) : type(type), fields(fields...) {}
};

template <class... T>
std::string recordText(const ShownRecord<T...>& r) {
  return std::apply([&](const auto&... f) { return text::record(r.type, {text::field(f.name, f.value)...}); },
                    r.fields);
}

template <class... T>
std::size_t recordHash(const ShownRecord<T...>& r) {
  // The type name and the values go into the hash; the field names do not. Values are passed in
  // the order of fieldsOf, so reordering the fields there may change the hash as well as the text.
  return std::apply([&](const auto&... f) { return text::recordHash(r.type, {text::hashOf(f.value)...}); }, r.fields);
}

}  // namespace

// A member added to TrayState must be listed here too: the defaulted operator== picks it up by
// itself, while the text and hash see only this list. Leaving it out keeps equal values hashing
// alike but lets unequal ones share a hash and a text.
static auto fieldsOf(const TrayState& s) {
  return ShownRecord("TrayState", Shown{"mode", s.mode}, Shown{"port", s.port}, Shown{"autoLaunch", s.autoLaunch},
                     Shown{"systemProxy", s.systemProxy}, Shown{"tunEnable", s.tunEnable}, Shown{"isStart", s.isStart},
                     Shown{"locale", s.locale}, Shown{"brightness", s.brightness}, Shown{"groups", s.groups},
                     Shown{"selectedMap", s.selectedMap});
}
std::string TrayState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t TrayState::hash() const { return recordHash(fieldsOf(*this)); }

// The icon shows by its name and the builder as a function; both hash by identity.
std::string NavigationItem::toString() const {
  using text::field;
  // The icon's text shows its content while equality goes by pointer, so two items with separate
  // "home" icons read the same yet differ. The builder shows only whether it is set.
  return text::record("NavigationItem", {"icon: " + (icon ? "IconData(" + *icon + ")" : std::string("null")),
                                         field("label", label), field("description", description),
                                         std::string("builder: ") + (builder ? "Closure" : "null"), field("keep", keep),
                                         field("modes", modes)});
}
std::size_t NavigationItem::hash() const {
  using text::hashOf;
  // Lists the same six members as toString, by hand, so a new member needs adding in both.
  return text::recordHash("NavigationItem", {hashOf(icon), hashOf(label), hashOf(description), hashOf(builder),
                                             hashOf(keep), hashOf(modes)});
}

static auto fieldsOf(const NavigationState& s) {
  return ShownRecord("NavigationState", Shown{"pageLabel", s.pageLabel}, Shown{"navigationItems", s.navigationItems},
                     Shown{"viewMode", s.viewMode}, Shown{"locale", s.locale}, Shown{"currentIndex", s.currentIndex});
}
std::string NavigationState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t NavigationState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const NavigationItemsState& s) {
  return ShownRecord("NavigationItemsState", Shown{"value", s.value});
}
std::string NavigationItemsState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t NavigationItemsState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const GroupsState& s) { return ShownRecord("GroupsState", Shown{"value", s.value}); }
std::string GroupsState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t GroupsState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const ProxiesTabState& s) {
  return ShownRecord("ProxiesTabState", Shown{"groups", s.groups}, Shown{"currentGroupName", s.currentGroupName},
                     Shown{"proxyCardType", s.proxyCardType}, Shown{"columns", s.columns});
}
std::string ProxiesTabState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t ProxiesTabState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const DashboardState& s) {
  return ShownRecord("DashboardState", Shown{"dashboardWidgets", s.dashboardWidgets},
                     Shown{"contentWidth", s.contentWidth});
}
std::string DashboardState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t DashboardState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const ProxyState& s) {
  return ShownRecord("ProxyState", Shown{"isStart", s.isStart}, Shown{"systemProxy", s.systemProxy},
                     Shown{"bassDomain", s.bassDomain}, Shown{"port", s.port});
}
std::string ProxyState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t ProxyState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const StartButtonSelectorState& s) {
  return ShownRecord("StartButtonSelectorState", Shown{"isInit", s.isInit}, Shown{"hasProfile", s.hasProfile});
}
std::string StartButtonSelectorState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t StartButtonSelectorState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const MoreToolsSelectorState& s) {
  return ShownRecord("MoreToolsSelectorState", Shown{"navigationItems", s.navigationItems});
}
std::string MoreToolsSelectorState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t MoreToolsSelectorState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const SelectedProxyState& s) {
  return ShownRecord("SelectedProxyState", Shown{"proxyName", s.proxyName}, Shown{"group", s.group},
                     Shown{"testUrl", s.testUrl});
}
std::string SelectedProxyState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t SelectedProxyState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const NetworkDetectionState& s) {
  return ShownRecord("NetworkDetectionState", Shown{"isLoading", s.isLoading}, Shown{"ipInfo", s.ipInfo});
}
std::string NetworkDetectionState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t NetworkDetectionState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const LogsState& s) {
  return ShownRecord("LogsState", Shown{"logs", s.logs}, Shown{"keywords", s.keywords}, Shown{"query", s.query},
                     Shown{"autoScrollToEnd", s.autoScrollToEnd});
}
std::string LogsState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t LogsState::hash() const { return recordHash(fieldsOf(*this)); }

static auto fieldsOf(const AppBarSearchState& s) {
  return ShownRecord("AppBarSearchState", Shown{"onSearch", s.onSearch}, Shown{"query", s.query});
}
std::string AppBarSearchState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t AppBarSearchState::hash() const { return recordHash(fieldsOf(*this)); }

// A set search state appears as nested record text and an absent one as null, which keeps no
// search apart from a closed one.
static auto fieldsOf(const AppBarState& s) { return ShownRecord("AppBarState", Shown{"searchState", s.searchState}); }
std::string AppBarState::toString() const { return recordText(fieldsOf(*this)); }
std::size_t AppBarState::hash() const { return recordHash(fieldsOf(*this)); }

// Scans to the end without stopping at a match, so the last one wins: with logs, plans, logs, a
// search for logs gives 2. A result of 0 means either the first item or no match.
std::int64_t NavigationState::indexOf(const std::vector<NavigationItem>& items, enums::PageLabel pageLabel) {
  std::int64_t index = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].label == pageLabel) index = static_cast<std::int64_t>(i);
  }
  return index;
}

std::vector<Log> LogsState::list() const {
  // Lower-cased through QString so that letters outside ASCII fold as well.
  const QString q = QString::fromStdString(query).toLower();
  std::vector<Log> out;
  for (const auto& log : logs) {
    const std::string_view level = enums::memberName(log.logLevel);
    bool levelOk = true;
    // All keywords must equal the level, so an empty list lets each line through, while two
    // different ones, such as info and error, let nothing through.
    for (const auto& k : keywords) levelOk = levelOk && k == level;
    if (!levelOk) continue;
    const QString levelName = QString::fromUtf8(level.data(), static_cast<qsizetype>(level.size()));
    // An empty query is contained in any text and keeps each line that passed the keywords. The
    // level name is matched as it stands, so err finds an error line whose payload is only boom.
    if (QString::fromStdString(log.payload).toLower().contains(q) || levelName.contains(q)) out.push_back(log);
  }
  return out;
}

}  // namespace app::models
