#pragma once

// The stored settings record `Config` and its parts, saved as the JSON text of
// the preference "config".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/base/ordered_map.h"
#include "app/common/base/ordered_set.h"
#include "app/enum/enum.h"
#include "app/models/json_error.h"
#include "app/models/korvo_config.h"
#include "app/models/profile.h"

namespace app::models {

/// The dashboard's cards when nothing (or nothing valid) is stored.
std::vector<enums::DashboardWidget> defaultDashboardWidgets();
/// The hosts the system proxy leaves out by default (seventeen entries).
std::vector<std::string> defaultBypassDomain();

/// How the app itself behaves.
struct AppSettingProps {
  std::optional<std::string> locale;  // "language[_Script][_COUNTRY]"; none follows the system
  std::vector<enums::DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = true;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  std::string testUrl = "https://www.gstatic.com/generate_204";
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool showLabel = true;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  enums::RecoveryStrategy recoveryStrategy = enums::RecoveryStrategy::compatible;

  APP_MODELS_RECORD(AppSettingProps);
  /// The default record for null, else `fromJson`.
  static JsonResult<AppSettingProps> safeFromJson(const nlohmann::ordered_json& json);
};

/// The system proxy and the DNS and TUN routing switches.
struct NetworkProps {
  bool systemProxy = true;
  std::vector<std::string> bypassDomain = defaultBypassDomain();
  enums::RouteMode routeMode = enums::RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;

  APP_MODELS_RECORD(NetworkProps);
};

/// Per-application access control; stored only.
struct AccessControl {
  bool enable = false;
  enums::AccessControlMode mode = enums::AccessControlMode::rejectSelected;
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  enums::AccessSortType sort = enums::AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  APP_MODELS_RECORD(AccessControl);
};

/// The VPN-mode switches; stored and edited only.
struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = true;
  bool allowBypass = true;
  bool dnsHijacking = false;
  AccessControl accessControl;

  APP_MODELS_RECORD(VpnProps);
};

/// Scaling of the interface text.
struct TextScale {
  bool enable = false;
  double scale = 1.0;

  APP_MODELS_RECORD(TextScale);
};

/// The look of the app. Member defaults are the reader's defaults for absent
/// keys; a new record takes `defaultThemeProps()`.
struct ThemeProps {
  std::optional<std::int64_t> primaryColor;  // ARGB seed colour; none follows the system
  std::vector<std::int64_t> primaryColors = {0xFF795548, 0xFFD8C0C3, 0xFFFFFF00, 0xFFBBC9CC,
                                             0xFFABD397, 0xFF1976D2, 0xFF665390};
  enums::ThemeMode themeMode = enums::ThemeMode::light;
  enums::SchemeVariant schemeVariant = enums::SchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;

  APP_MODELS_RECORD(ThemeProps);
  /// `defaultThemeProps()` for null and whenever `fromJson` fails.
  static ThemeProps safeFromJson(const nlohmann::ordered_json& json);
};

/// The theme of a new or cleared record: seed 0xFF1976D2, light, content.
const ThemeProps& defaultThemeProps();

/// How the proxies view shows groups and nodes.
struct ProxiesStyle {
  enums::ProxiesType type = enums::ProxiesType::tab;
  enums::ProxiesSortType sortType = enums::ProxiesSortType::none;
  enums::ProxiesLayout layout = enums::ProxiesLayout::standard;
  enums::ProxiesIconStyle iconStyle = enums::ProxiesIconStyle::standard;
  enums::ProxyCardType cardType = enums::ProxyCardType::expand;
  StringMap iconMap;  // group name to icon

  APP_MODELS_RECORD(ProxiesStyle);
};

/// The main window's geometry.
struct WindowProps {
  double width = 800;
  double height = 600;
  std::optional<double> top;
  std::optional<double> left;

  APP_MODELS_RECORD(WindowProps);
};

/// One user script, evaluated over the generated engine configuration.
struct Script {
  std::string id;
  std::string label;
  std::string content;

  APP_MODELS_RECORD(Script);
};

/// The user scripts and which of them runs.
struct ScriptProps {
  std::optional<std::string> currentId;
  std::vector<Script> scripts;

  APP_MODELS_RECORD(ScriptProps);
  /// The first script whose id is `currentId`; null when there is none.
  const Script* currentScript() const;
};

/// WebDAV backup settings. The password never goes into the JSON: it lives in
/// the secure store under `kPasswordKey`, saved by `storePassword`.
struct DAV {
  static constexpr const char* kPasswordKey = "webdav.password";

  std::string uri;
  std::string user;
  std::string password;
  std::string fileName = "backup.zip";

  /// Reads "uri", "user" and "fileName"; the password comes from "password" when an
  /// older record carries it, else from the secure store, else is empty.
  static JsonResult<DAV> fromJson(const nlohmann::ordered_json& json);
  /// "uri", "user", "fileName"; never the password.
  nlohmann::ordered_json toJson() const;
  std::size_t hash() const;
  /// The text form, without the password.
  std::string toString() const;
  bool operator==(const DAV&) const = default;
  /// Saves the password in the secure store (in memory for this run when the store fails).
  void storePassword() const;
};

/// One global hot key.
struct HotKeyAction {
  enums::HotAction action = enums::HotAction::start;
  std::optional<std::int64_t> key;  // USB HID usage of the physical key
  common::OrderedSet<enums::KeyboardModifier> modifiers;

  APP_MODELS_RECORD(HotKeyAction);
};

/// The stored settings: one live value, replaced whole on every change.
struct Config {
  AppSettingProps appSetting;
  std::vector<Profile> profiles;
  std::vector<HotKeyAction> hotKeyActions;
  std::optional<std::string> currentProfileId;
  bool overrideDns = false;
  std::optional<DAV> dav;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps = defaultThemeProps();
  ProxiesStyle proxiesStyle;
  WindowProps windowProps;
  KorvoConfig patchKorvoConfig;
  ScriptProps scriptProps;

  APP_MODELS_RECORD(Config);
  /// Equal, with the overlay's maps in the same order.
  friend bool identical(const Config& a, const Config& b) {
    return a == b && identical(a.patchKorvoConfig, b.patchKorvoConfig);
  }
  /// The reader for stored data: moves the legacy access-control keys into
  /// "vpnProps" (never failing there), then `fromJson`.
  static JsonResult<Config> compatibleFromJson(const nlohmann::ordered_json& json);
  /// What the preference "config" saves: the secrets go to the secure store,
  /// the rest is `toJson()`.
  nlohmann::ordered_json toStoredJson() const;
  /// The first profile whose id is `currentProfileId`; null when there is none.
  const Profile* currentProfile() const;
};

}  // namespace app::models
