#pragma once

// The small values that views watch: a view is rebuilt only when its value is
// unequal to the previous one. Lists compare in order, maps in any order,
// functions and icons by identity.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/common/base/ordered_map.h"
#include "app/enum/enum.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/text_form.h"

namespace app::models {

/// Light or dark appearance.
enum class Brightness { light, dark };

}  // namespace app::models

namespace app::enums {
template <>
struct EnumInfo<models::Brightness> {
  static constexpr std::string_view kName = "Brightness";
  static constexpr std::array kMembers = {"light"sv, "dark"sv};
};
}  // namespace app::enums

namespace app::models {

/// Tuples of two to five members; the member types are part of the type, so
/// tuples of other types never compare equal. `identical` compares the
/// members by `common::equalInOrder`, so a reordered map inside counts.
template <class A, class B>
struct VM2 {
  A a;
  B b;
  bool operator==(const VM2&) const = default;
  /// "VM2<" the type arguments ">(a: " the members ")".
  std::string toString() const { return "VM2<" + text::typeName<A>() + ", " + text::typeName<B>() + ">(" + text::field("a", a) + ", " + text::field("b", b) + ")"; }
  std::size_t hash() const {
    std::size_t h = std::hash<std::string>{}("VM2<" + text::typeName<A>() + ", " + text::typeName<B>() + ">");
    h = text::combine(h, text::hashOf(a));
    h = text::combine(h, text::hashOf(b));
    return h;
  }
  friend bool identical(const VM2& x, const VM2& y) {
    return common::equalInOrder(x.a, y.a) &&
           common::equalInOrder(x.b, y.b);
  }
};
template <class A, class B, class C>
struct VM3 {
  A a;
  B b;
  C c;
  bool operator==(const VM3&) const = default;
  /// "VM3<" the type arguments ">(a: " the members ")".
  std::string toString() const { return "VM3<" + text::typeName<A>() + ", " + text::typeName<B>() + ", " + text::typeName<C>() + ">(" + text::field("a", a) + ", " + text::field("b", b) + ", " + text::field("c", c) + ")"; }
  std::size_t hash() const {
    std::size_t h = std::hash<std::string>{}("VM3<" + text::typeName<A>() + ", " + text::typeName<B>() + ", " + text::typeName<C>() + ">");
    h = text::combine(h, text::hashOf(a));
    h = text::combine(h, text::hashOf(b));
    h = text::combine(h, text::hashOf(c));
    return h;
  }
  friend bool identical(const VM3& x, const VM3& y) {
    return common::equalInOrder(x.a, y.a) &&
           common::equalInOrder(x.b, y.b) &&
           common::equalInOrder(x.c, y.c);
  }
};
template <class A, class B, class C, class D>
struct VM4 {
  A a;
  B b;
  C c;
  D d;
  bool operator==(const VM4&) const = default;
  /// "VM4<" the type arguments ">(a: " the members ")".
  std::string toString() const { return "VM4<" + text::typeName<A>() + ", " + text::typeName<B>() + ", " + text::typeName<C>() + ", " + text::typeName<D>() + ">(" + text::field("a", a) + ", " + text::field("b", b) + ", " + text::field("c", c) + ", " + text::field("d", d) + ")"; }
  std::size_t hash() const {
    std::size_t h = std::hash<std::string>{}("VM4<" + text::typeName<A>() + ", " + text::typeName<B>() + ", " + text::typeName<C>() + ", " + text::typeName<D>() + ">");
    h = text::combine(h, text::hashOf(a));
    h = text::combine(h, text::hashOf(b));
    h = text::combine(h, text::hashOf(c));
    h = text::combine(h, text::hashOf(d));
    return h;
  }
  friend bool identical(const VM4& x, const VM4& y) {
    return common::equalInOrder(x.a, y.a) &&
           common::equalInOrder(x.b, y.b) &&
           common::equalInOrder(x.c, y.c) &&
           common::equalInOrder(x.d, y.d);
  }
};
template <class A, class B, class C, class D, class E>
struct VM5 {
  A a;
  B b;
  C c;
  D d;
  E e;
  bool operator==(const VM5&) const = default;
  /// "VM5<" the type arguments ">(a: " the members ")".
  std::string toString() const { return "VM5<" + text::typeName<A>() + ", " + text::typeName<B>() + ", " + text::typeName<C>() + ", " + text::typeName<D>() + ", " + text::typeName<E>() + ">(" + text::field("a", a) + ", " + text::field("b", b) + ", " + text::field("c", c) + ", " + text::field("d", d) + ", " + text::field("e", e) + ")"; }
  std::size_t hash() const {
    std::size_t h = std::hash<std::string>{}("VM5<" + text::typeName<A>() + ", " + text::typeName<B>() + ", " + text::typeName<C>() + ", " + text::typeName<D>() + ", " + text::typeName<E>() + ">");
    h = text::combine(h, text::hashOf(a));
    h = text::combine(h, text::hashOf(b));
    h = text::combine(h, text::hashOf(c));
    h = text::combine(h, text::hashOf(d));
    h = text::combine(h, text::hashOf(e));
    return h;
  }
  friend bool identical(const VM5& x, const VM5& y) {
    return common::equalInOrder(x.a, y.a) &&
           common::equalInOrder(x.b, y.b) &&
           common::equalInOrder(x.c, y.c) &&
           common::equalInOrder(x.d, y.d) &&
           common::equalInOrder(x.e, y.e);
  }
};

/// One navigation entry; `icon` and `builder` compare by identity.
struct NavigationItem {
  std::shared_ptr<const std::string> icon;
  enums::PageLabel label = enums::PageLabel::dashboard;
  std::optional<std::string> description;  // message key
  std::shared_ptr<const std::function<void()>> builder;
  bool keep = true;
  std::vector<enums::NavigationItemMode> modes;

  bool operator==(const NavigationItem&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct TrayState {
  enums::Mode mode = enums::Mode::rule;
  std::int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  Brightness brightness = Brightness::light;
  std::vector<Group> groups;
  StringMap selectedMap;

  bool operator==(const TrayState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct NavigationState {
  enums::PageLabel pageLabel = enums::PageLabel::dashboard;
  std::vector<NavigationItem> navigationItems;
  enums::ViewMode viewMode = enums::ViewMode::mobile;
  std::optional<std::string> locale;
  std::int64_t currentIndex = 0;

  /// Position of the last item labelled `pageLabel`, 0 when none is.
  static std::int64_t indexOf(const std::vector<NavigationItem>& items, enums::PageLabel pageLabel);
  bool operator==(const NavigationState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct NavigationItemsState {
  std::vector<NavigationItem> value;
  bool operator==(const NavigationItemsState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct GroupsState {
  std::vector<Group> value;
  bool operator==(const GroupsState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct ProxiesTabState {
  std::vector<Group> groups;
  std::optional<std::string> currentGroupName;
  enums::ProxyCardType proxyCardType = enums::ProxyCardType::expand;
  std::int64_t columns = 0;
  bool operator==(const ProxiesTabState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct DashboardState {
  std::vector<enums::DashboardWidget> dashboardWidgets;
  double contentWidth = 0;
  bool operator==(const DashboardState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  std::vector<std::string> bassDomain;
  std::int64_t port = 0;
  bool operator==(const ProxyState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct StartButtonSelectorState {
  bool isInit = false;
  bool hasProfile = false;
  bool operator==(const StartButtonSelectorState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct MoreToolsSelectorState {
  std::vector<NavigationItem> navigationItems;
  bool operator==(const MoreToolsSelectorState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct SelectedProxyState {
  std::string proxyName;
  bool group = false;
  std::optional<std::string> testUrl;
  bool operator==(const SelectedProxyState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

/// Its first value is loading with no address.
struct NetworkDetectionState {
  bool isLoading = true;
  std::optional<IpInfo> ipInfo;
  bool operator==(const NetworkDetectionState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

/// The logs view's lines, level filters and search text.
struct LogsState {
  std::vector<Log> logs;
  std::vector<std::string> keywords;  // level names
  std::string query;
  bool autoScrollToEnd = true;

  /// The lines whose level every keyword names and whose payload (lower-cased)
  /// or level name contains the lower-cased query, in stored order.
  std::vector<Log> list() const;
  bool operator==(const LogsState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

/// The search field of the page frame: `query` none means closed, "" open and empty.
struct AppBarSearchState {
  std::shared_ptr<const std::function<void(const std::string&)>> onSearch;
  std::optional<std::string> query;
  bool operator==(const AppBarSearchState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

struct AppBarState {
  std::optional<AppBarSearchState> searchState;
  bool operator==(const AppBarState&) const = default;
  std::string toString() const;
  std::size_t hash() const;
};

/// The status line of the node-selection sheet: kind 1 success, 2 error, 3 in
/// progress, else information. Equal only to itself.
struct MessageData {
  std::string text;
  std::int64_t kind = 0;
  bool operator==(const MessageData& o) const { return this == &o; }
};

}  // namespace app::models
