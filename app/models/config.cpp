/*
 * Maps the stored settings to and from JSON through one field table per record. A read goes down
 * from the Config table into the nested records, and a failure deep inside fails the whole read,
 * except where a safe reader puts in a default. The WebDAV password takes a separate path: it
 * stays out of the written JSON and passes through the shared secret vault. Storing therefore goes
 * through toStoredJson, which updates the vault, and loading through compatibleFromJson, which
 * first moves old keys.
 */
#include "app/models/config.h"

#include "app/common/base/secret_store.h"
#include "app/models/json_codec.h"

namespace app::models {
namespace {

using codec::field;
using codec::Field;
using codec::Json;
using codec::required;

// The card list never fails on its items: any unknown or null card gives the default list.
std::vector<enums::DashboardWidget> dashboardWidgetsSafeFormJson(const Json& j) {
  // A value that is not a list is still an error: "tunButton" fails, while an empty list is kept
  // as no cards at all.
  if (!j.is_array()) codec::failType("an array", j);
  std::vector<enums::DashboardWidget> out;
  for (const auto& item : j) {
    if (!item.is_string()) return defaultDashboardWidgets();
    auto w = enums::fromWire<enums::DashboardWidget>(item.get_ref<const std::string&>());
    // One unknown name throws away the names already read: ["outboundMode", "clock"] gives the
    // three default cards, not a list of one.
    if (!w) return defaultDashboardWidgets();
    out.push_back(*w);
  }
  return out;
}

// The order of the entries is the order of the keys in the written JSON, so moving one changes the
// stored text. A renamed key string no longer finds the values already stored.
const auto kAppSettingProps = codec::table<AppSettingProps>(
    "AppSettingProps", field("locale", &AppSettingProps::locale),
    Field<AppSettingProps, std::vector<enums::DashboardWidget>>{
        "dashboardWidgets", "dashboardWidgets", &AppSettingProps::dashboardWidgets, false,
        &dashboardWidgetsSafeFormJson},
    field("onlyStatisticsProxy", &AppSettingProps::onlyStatisticsProxy),
    field("autoLaunch", &AppSettingProps::autoLaunch), field("silentLaunch", &AppSettingProps::silentLaunch),
    field("autoRun", &AppSettingProps::autoRun), field("openLogs", &AppSettingProps::openLogs),
    field("closeConnections", &AppSettingProps::closeConnections), field("testUrl", &AppSettingProps::testUrl),
    field("isAnimateToPage", &AppSettingProps::isAnimateToPage),
    field("autoCheckUpdate", &AppSettingProps::autoCheckUpdate), field("showLabel", &AppSettingProps::showLabel),
    field("minimizeOnExit", &AppSettingProps::minimizeOnExit), field("hidden", &AppSettingProps::hidden),
    field("developerMode", &AppSettingProps::developerMode),
    field("recoveryStrategy", &AppSettingProps::recoveryStrategy));

const auto kNetworkProps = codec::table<NetworkProps>(
    "NetworkProps", field("systemProxy", &NetworkProps::systemProxy), field("bypassDomain", &NetworkProps::bypassDomain),
    field("routeMode", &NetworkProps::routeMode), field("autoSetSystemDns", &NetworkProps::autoSetSystemDns),
    field("appendSystemDns", &NetworkProps::appendSystemDns));

const auto kAccessControl = codec::table<AccessControl>(
    "AccessControl", field("enable", &AccessControl::enable), field("mode", &AccessControl::mode),
    field("acceptList", &AccessControl::acceptList), field("rejectList", &AccessControl::rejectList),
    field("sort", &AccessControl::sort), field("isFilterSystemApp", &AccessControl::isFilterSystemApp),
    field("isFilterNonInternetApp", &AccessControl::isFilterNonInternetApp));

const auto kVpnProps = codec::table<VpnProps>(
    "VpnProps", field("enable", &VpnProps::enable), field("systemProxy", &VpnProps::systemProxy),
    field("ipv6", &VpnProps::ipv6), field("allowBypass", &VpnProps::allowBypass),
    field("dnsHijacking", &VpnProps::dnsHijacking), field("accessControl", &VpnProps::accessControl));

const auto kTextScale =
    codec::table<TextScale>("TextScale", field("enable", &TextScale::enable), field("scale", &TextScale::scale));

const auto kThemeProps = codec::table<ThemeProps>(
    "ThemeProps", field("primaryColor", &ThemeProps::primaryColor), field("primaryColors", &ThemeProps::primaryColors),
    field("themeMode", &ThemeProps::themeMode), field("schemeVariant", &ThemeProps::schemeVariant),
    field("pureBlack", &ThemeProps::pureBlack), field("textScale", &ThemeProps::textScale));

const auto kProxiesStyle = codec::table<ProxiesStyle>(
    "ProxiesStyle", field("type", &ProxiesStyle::type), field("sortType", &ProxiesStyle::sortType),
    field("layout", &ProxiesStyle::layout), field("iconStyle", &ProxiesStyle::iconStyle),
    field("cardType", &ProxiesStyle::cardType), field("iconMap", &ProxiesStyle::iconMap));

const auto kWindowProps =
    codec::table<WindowProps>("WindowProps", field("width", &WindowProps::width), field("height", &WindowProps::height),
                             field("top", &WindowProps::top), field("left", &WindowProps::left));

// A script without one of these keys fails the read instead of getting empty text, and the whole
// Config fails with it.
const auto kScript = codec::table<Script>("Script", required("id", &Script::id), required("label", &Script::label),
                                         required("content", &Script::content));

const auto kScriptProps = codec::table<ScriptProps>("ScriptProps", field("currentId", &ScriptProps::currentId),
                                                   field("scripts", &ScriptProps::scripts));

// The password is not in the table: it is neither written nor shown.
const auto kDav = codec::table<DAV>("DAV", required("uri", &DAV::uri), required("user", &DAV::user),
                                   field("fileName", &DAV::fileName));

const auto kHotKeyAction = codec::table<HotKeyAction>("HotKeyAction", required("action", &HotKeyAction::action),
                                                     field("key", &HotKeyAction::key),
                                                     field("modifiers", &HotKeyAction::modifiers));

// Table readers report failure by throwing, while safeFromJson returns a result, so the error is
// thrown again here to reach the caller's fromJson.
AppSettingProps readAppSetting(const Json& j) {
  auto r = AppSettingProps::safeFromJson(j);
  if (!r) throw codec::ReadError(r.error());
  return *r;
}

// Two entries have their own readers. A broken theme object becomes the default theme and the
// other settings still load, but a broken appSetting fails the read. A theme that is not an
// object, such as "dark", fails as well.
const auto kConfig = codec::table<Config>(
    "Config",
    Field<Config, AppSettingProps>{"appSetting", "appSetting", &Config::appSetting, false,
                                   [](const Json& j) {
                                     if (!j.is_object()) codec::failType("an object", j);
                                     return readAppSetting(j);
                                   }},
    field("profiles", &Config::profiles), field("hotKeyActions", &Config::hotKeyActions),
    field("currentProfileId", &Config::currentProfileId), field("overrideDns", &Config::overrideDns),
    field("dav", &Config::dav), field("networkProps", &Config::networkProps), field("vpnProps", &Config::vpnProps),
    Field<Config, ThemeProps>{"themeProps", "themeProps", &Config::themeProps, false,
                              &codec::safeObject<ThemeProps, &ThemeProps::safeFromJson>},
    field("proxiesStyle", &Config::proxiesStyle), field("windowProps", &Config::windowProps),
    field("patchKorvoConfig", &Config::patchKorvoConfig), field("scriptProps", &Config::scriptProps));

}  // namespace

std::vector<enums::DashboardWidget> defaultDashboardWidgets() {
  using enums::DashboardWidget;
  return {DashboardWidget::outboundMode, DashboardWidget::trafficUsage, DashboardWidget::tunButton};
}

// With 172.2* taking in 172.20 to 172.29, the 172 entries cover 172.16 to 172.31.
std::vector<std::string> defaultBypassDomain() {
  return {"*baidu.com", "*bdstatic.com", "*taobao.com", "*alicdn.com", "vop.baidu.com", "localhost",
          "*.local",    "127.*",         "10.*",        "172.16.*",   "172.17.*",      "172.18.*",
          "172.19.*",   "172.2*",        "172.30.*",    "172.31.*",   "192.168.*"};
}

// DAV is absent from this list because its password lies outside its table; its members are
// written by hand below.
APP_MODELS_DEFINE_RECORD(AppSettingProps, kAppSettingProps)
APP_MODELS_DEFINE_RECORD(NetworkProps, kNetworkProps)
APP_MODELS_DEFINE_RECORD(AccessControl, kAccessControl)
APP_MODELS_DEFINE_RECORD(VpnProps, kVpnProps)
APP_MODELS_DEFINE_RECORD(TextScale, kTextScale)
APP_MODELS_DEFINE_RECORD(ThemeProps, kThemeProps)
APP_MODELS_DEFINE_RECORD(ProxiesStyle, kProxiesStyle)
APP_MODELS_DEFINE_RECORD(WindowProps, kWindowProps)
APP_MODELS_DEFINE_RECORD(Script, kScript)
APP_MODELS_DEFINE_RECORD(ScriptProps, kScriptProps)
APP_MODELS_DEFINE_RECORD(HotKeyAction, kHotKeyAction)
APP_MODELS_DEFINE_RECORD(Config, kConfig)

JsonResult<AppSettingProps> AppSettingProps::safeFromJson(const Json& json) {
  if (json.is_null()) return AppSettingProps{};
  return fromJson(json);
}

// The fallback is all or nothing: {"textScale": 2, "pureBlack": true} gives the default theme with
// pureBlack false, since the bad textScale fails the whole record.
ThemeProps ThemeProps::safeFromJson(const Json& json) { return fromJson(json).value_or(defaultThemeProps()); }

const ThemeProps& defaultThemeProps() {
  // Built once on first use and shared from then on. Only the seed colour differs from a plain
  // ThemeProps{}, whose primaryColor is empty.
  static const ThemeProps kDefault = [] {
    ThemeProps t;
    t.primaryColor = 0xFF1976D2;
    return t;
  }();
  return kDefault;
}

const Script* ScriptProps::currentScript() const {
  if (!currentId) return nullptr;
  for (const auto& s : scripts) {
    // The pointer leads into scripts and is valid only until that vector changes or its owner goes
    // away.
    if (s.id == *currentId) return &s;
  }
  return nullptr;
}

// Without a password in the JSON, the result depends on what the secret vault holds at that
// moment, so the secret store must be in place before settings are read.
JsonResult<DAV> DAV::fromJson(const Json& json) {
  return codec::tryRead<DAV>([&] {
    DAV d = codec::readRecord<DAV>(json, kDav);
    auto it = json.find("password");
    if (it != json.end() && !it->is_null()) {
      try {
        d.password = codec::Codec<std::string>::read(*it);
      } catch (codec::ReadError& e) {
        // The password is read outside the table, so its key is added to the error by hand.
        e.within("password");
        throw;
      }
    } else {
      d.password = common::secretVault().get(kPasswordKey).value_or("");
    }
    return d;
  });
}

Json DAV::toJson() const { return codec::writeRecord(*this, kDav); }
// The defaulted == compares the password but kDav leaves it out, so it is mixed in here; otherwise
// records that differ only in password would share one hash.
std::size_t DAV::hash() const { return codec::combine(codec::hashRecord(*this, kDav), std::hash<std::string>{}(password)); }
std::string DAV::toString() const { return codec::textRecord(*this, kDav); }
void DAV::storePassword() const { common::secretVault().put(kPasswordKey, password); }

// Example: {accessControl: {mode: acceptSelected}, isAccessControl: true, vpnProps: {ipv6: false}}
// is read as vpnProps: {ipv6: false, accessControl: {mode: acceptSelected, enable: true}}. The old
// top-level keys stay in the copy, where fromJson ignores them as unknown.
JsonResult<Config> Config::compatibleFromJson(const Json& json) {
  if (!json.is_object()) return fromJson(json);
  Json m = json;
  // Inside the lambda an early return gives up only the move; fromJson below still runs.
  [&] {
    auto a = m.find("accessControl");
    if (a == m.end() || a->is_null()) return;
    if (!a->is_object()) return;
    auto e = m.find("isAccessControl");
    // The old switch stood apart from its block and replaces any "enable" inside it. A missing
    // flag becomes null, which reads as the default false even if the block said true.
    Json enable = e == m.end() ? Json(nullptr) : *e;
    (*a)["enable"] = enable;
    // The iterator a is still valid here: the write above changed the inner object, and m itself
    // gains no keys.
    auto v = m.find("vpnProps");
    if (v == m.end() || v->is_null() || !v->is_object()) return;
    (*v)["accessControl"] = *a;
  }();
  return fromJson(m);
}

// Although const, this changes outside state: it puts the password into the vault, or removes it
// when dav is empty. toJson leaves the vault untouched.
Json Config::toStoredJson() const {
  if (dav) {
    dav->storePassword();
  } else {
    common::secretVault().remove(DAV::kPasswordKey);
  }
  return toJson();
}

const Profile* Config::currentProfile() const {
  if (!currentProfileId) return nullptr;
  for (const auto& p : profiles) {
    // The pointer lasts only while profiles is unchanged. An id whose profile is gone is not an
    // error, so callers must check for null.
    if (p.id == *currentProfileId) return &p;
  }
  return nullptr;
}

}  // namespace app::models
