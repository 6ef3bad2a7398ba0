#pragma once

// The app's closed sets of values, with the texts by which the written ones
// travel in JSON. Member order is binding: several computations use positions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::enums {

/// Names and wire texts of an enumeration; specialised below for every enumeration.
template <class E>
struct EnumInfo;

/// True for enumerations that have an `EnumInfo`.
template <class E>
concept Enumeration = requires { EnumInfo<E>::kName; EnumInfo<E>::kMembers; };

/// The member's name as written in code, e.g. "fakeIp".
template <Enumeration E>
constexpr std::string_view memberName(E e) {
  return EnumInfo<E>::kMembers[static_cast<std::size_t>(e)];
}

/// The text by which the member is written to JSON, e.g. "fake-ip".
template <Enumeration E>
constexpr std::string_view wireName(E e) {
  if constexpr (requires { EnumInfo<E>::kWires; }) {
    return EnumInfo<E>::kWires[static_cast<std::size_t>(e)];
  } else {
    return memberName(e);
  }
}

/// Every member in order.
template <Enumeration E>
constexpr auto allMembers() {
  std::array<E, EnumInfo<E>::kMembers.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

/// The supported wire texts joined by ", ", as error messages list them.
template <Enumeration E>
std::string supportedValues() {
  std::string out;
  for (E e : allMembers<E>()) {
    if (!out.empty()) out += ", ";
    out += wireName(e);
  }
  return out;
}

/// The text of a value that matches no wire text: the value in backquotes, then the supported texts.
std::string unsupportedValueMessage(std::string_view value, std::string_view supported);
/// The text of a missing value where one is required.
std::string missingValueMessage(std::string_view supported);

/// The member whose wire text is `text`, exactly (case matters); else the message above.
template <Enumeration E>
std::expected<E, std::string> fromWire(std::string_view text) {
  for (E e : allMembers<E>()) {
    if (wireName(e) == text) return e;
  }
  return std::unexpected(unsupportedValueMessage(text, supportedValues<E>()));
}

/// The text form "Mode.rule".
template <Enumeration E>
std::string toText(E e) {
  std::string out(EnumInfo<E>::kName);
  out += '.';
  out += memberName(e);
  return out;
}

using namespace std::string_view_literals;

#define APP_ENUM_INFO(E, ...)                                        \
  template <>                                                        \
  struct EnumInfo<E> {                                               \
    static constexpr std::string_view kName = #E;                    \
    static constexpr std::array kMembers = {__VA_ARGS__};            \
  }
#define APP_ENUM_WIRES(E, WIRES, ...)                                \
  template <>                                                        \
  struct EnumInfo<E> {                                               \
    static constexpr std::string_view kName = #E;                    \
    static constexpr std::array kMembers = {__VA_ARGS__};            \
    static constexpr std::array kWires = WIRES;                      \
  }
#define APP_WIRES(...) \
  { __VA_ARGS__ }

// ---- written enumerations ----

/// Action names of the protocol with the engine; "message" marks a message the engine starts.
enum class ActionMethod {
  message, initKorvo, getIsInit, forceGc, shutdown, validateConfig, updateConfig, getConfig, getProxies,
  changeProxy, getTraffic, getTotalTraffic, resetTraffic, asyncTestDelay, getConnections, closeConnections,
  resetConnections, closeConnection, getExternalProviders, getExternalProvider, updateGeoData,
  updateExternalProvider, sideLoadExternalProvider, startLog, stopLog, startListener, stopListener,
  getCountryCode, getMemory, crash, setupConfig, deleteFile, setState, startTun, stopTun, getRunTime, updateDns,
  getAndroidVpnOptions, getCurrentProfileName,
};
APP_ENUM_INFO(ActionMethod, "message"sv, "initKorvo"sv, "getIsInit"sv, "forceGc"sv, "shutdown"sv,
              "validateConfig"sv, "updateConfig"sv, "getConfig"sv, "getProxies"sv, "changeProxy"sv,
              "getTraffic"sv, "getTotalTraffic"sv, "resetTraffic"sv, "asyncTestDelay"sv, "getConnections"sv,
              "closeConnections"sv, "resetConnections"sv, "closeConnection"sv, "getExternalProviders"sv,
              "getExternalProvider"sv, "updateGeoData"sv, "updateExternalProvider"sv,
              "sideLoadExternalProvider"sv, "startLog"sv, "stopLog"sv, "startListener"sv, "stopListener"sv,
              "getCountryCode"sv, "getMemory"sv, "crash"sv, "setupConfig"sv, "deleteFile"sv, "setState"sv,
              "startTun"sv, "stopTun"sv, "getRunTime"sv, "updateDns"sv, "getAndroidVpnOptions"sv,
              "getCurrentProfileName"sv);

/// Kind of an engine event, dispatched by position; crash is raised by the app itself.
enum class CoreEventType { log, delay, request, loaded, crash };
APP_ENUM_INFO(CoreEventType, "log"sv, "delay"sv, "request"sv, "loaded"sv, "crash"sv);

/// Outcome of an engine call; travels as the number `resultTypeCode` gives.
enum class ResultType { success, error };
APP_ENUM_INFO(ResultType, "success"sv, "error"sv);
/// 0 for success, -1 for error.
int resultTypeCode(ResultType t);
/// The member of code 0 or -1; any other number fails.
std::expected<ResultType, std::string> resultTypeFromCode(std::int64_t code);

/// Log levels of the engine.
enum class LogLevel { debug, info, warning, error, silent };
APP_ENUM_INFO(LogLevel, "debug"sv, "info"sv, "warning"sv, "error"sv, "silent"sv);
/// ARGB colour of a log line of `level`; none for info, which takes the theme's text colour.
std::optional<std::uint32_t> color(LogLevel level);

/// Outbound mode.
enum class Mode { rule, global, direct };
APP_ENUM_INFO(Mode, "rule"sv, "global"sv, "direct"sv);
/// The next mode of the hot key's cycle: rule, global, direct, then rule again.
Mode next(Mode m);

/// Network stack of the TUN device.
enum class TunStack { gvisor, system, mixed };
APP_ENUM_INFO(TunStack, "gvisor"sv, "system"sv, "mixed"sv);

/// DNS mode of the engine.
enum class DnsMode { normal, fakeIp, redirHost, hosts };
APP_ENUM_WIRES(DnsMode, APP_WIRES("normal"sv, "fake-ip"sv, "redir-host"sv, "hosts"sv), "normal"sv, "fakeIp"sv,
               "redirHost"sv, "hosts"sv);

/// Whether the engine looks up the process behind each connection.
enum class FindProcessMode { always, off };
APP_ENUM_INFO(FindProcessMode, "always"sv, "off"sv);

/// How the engine loads geodata.
enum class GeodataLoader { standard, memconservative };
APP_ENUM_INFO(GeodataLoader, "standard"sv, "memconservative"sv);

/// Whether the engine's control API listens, and where.
enum class ExternalControllerStatus { close, open };
APP_ENUM_WIRES(ExternalControllerStatus, APP_WIRES(""sv, "127.0.0.1:9090"sv), "close"sv, "open"sv);

/// Kind of a proxy group.
enum class GroupType { Selector, URLTest, Fallback, LoadBalance, Relay };
APP_ENUM_INFO(GroupType, "Selector"sv, "URLTest"sv, "Fallback"sv, "LoadBalance"sv, "Relay"sv);
/// True for the types that choose their member themselves (URLTest, Fallback).
bool isComputedSelected(GroupType t);
/// The member names in order, the group types of the engine's proxy list.
std::span<const std::string_view> groupTypeValueList();
/// The member of a kernel group word ("select", "url-test", "fallback", "load-balance", "relay").
std::expected<GroupType, std::string> parseProfileType(std::string_view word);
/// The kernel group word of `t`.
std::string_view kernelWord(GroupType t);

/// Route choice of the TUN device where routes are not automatic.
enum class RouteMode { bypassPrivate, config };
APP_ENUM_INFO(RouteMode, "bypassPrivate"sv, "config"sv);

enum class ProxiesType { tab, list };
APP_ENUM_INFO(ProxiesType, "tab"sv, "list"sv);

enum class ProxiesSortType { none, delay, name };
APP_ENUM_INFO(ProxiesSortType, "none"sv, "delay"sv, "name"sv);

enum class ProxiesLayout { loose, standard, tight };
APP_ENUM_INFO(ProxiesLayout, "loose"sv, "standard"sv, "tight"sv);

enum class ProxiesIconStyle { standard, none, icon };
APP_ENUM_INFO(ProxiesIconStyle, "standard"sv, "none"sv, "icon"sv);

enum class ProxyCardType { expand, shrink, min };
APP_ENUM_INFO(ProxyCardType, "expand"sv, "shrink"sv, "min"sv);

enum class AccessControlMode { acceptSelected, rejectSelected };
APP_ENUM_INFO(AccessControlMode, "acceptSelected"sv, "rejectSelected"sv);

enum class AccessSortType { none, name, time };
APP_ENUM_INFO(AccessSortType, "none"sv, "name"sv, "time"sv);

/// What a hot key does, by position.
enum class HotAction { start, view, mode, proxy, tun };
APP_ENUM_INFO(HotAction, "start"sv, "view"sv, "mode"sv, "proxy"sv, "tun"sv);

/// Modifier keys of a hot key.
enum class KeyboardModifier { alt, capsLock, control, fn, meta, shift };
APP_ENUM_INFO(KeyboardModifier, "alt"sv, "capsLock"sv, "control"sv, "fn"sv, "meta"sv, "shift"sv);
/// USB HID usages (page << 16 | usage) of the physical keys that count as `m`, left key first.
std::vector<std::uint32_t> physicalKeys(KeyboardModifier m);

enum class RecoveryStrategy { compatible, override };
APP_ENUM_INFO(RecoveryStrategy, "compatible"sv, "override"sv);

/// Which of a profile override's two rule lists is in force.
enum class OverrideRuleType { override, added };
APP_ENUM_INFO(OverrideRuleType, "override"sv, "added"sv);

/// The cards the dashboard can show.
enum class DashboardWidget {
  outboundMode, trafficUsage, networkDetection, tunButton, vpnButton, systemProxyButton, intranetIp, campusNetwork,
};
APP_ENUM_INFO(DashboardWidget, "outboundMode"sv, "trafficUsage"sv, "networkDetection"sv, "tunButton"sv,
              "vpnButton"sv, "systemProxyButton"sv, "intranetIp"sv, "campusNetwork"sv);

/// Brightness of the theme: follow the system, or force light or dark.
enum class ThemeMode { system, light, dark };
APP_ENUM_INFO(ThemeMode, "system"sv, "light"sv, "dark"sv);

/// How the colour scheme is derived from its seed colour.
enum class SchemeVariant { tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow, fruitSalad };
APP_ENUM_INFO(SchemeVariant, "tonalSpot"sv, "fidelity"sv, "monochrome"sv, "neutral"sv, "vibrant"sv,
              "expressive"sv, "content"sv, "rainbow"sv, "fruitSalad"sv);

// ---- enumerations that live only in memory ----

/// Units of traffic figures, each 1024 times the one before.
enum class TrafficUnit { B, KB, MB, GB, TB };
APP_ENUM_INFO(TrafficUnit, "B"sv, "KB"sv, "MB"sv, "GB"sv, "TB"sv);

enum class ViewMode { mobile, laptop, desktop };
APP_ENUM_INFO(ViewMode, "mobile"sv, "laptop"sv, "desktop"sv);

enum class NavigationItemMode { mobile, desktop, more };
APP_ENUM_INFO(NavigationItemMode, "mobile"sv, "desktop"sv, "more"sv);

enum class PageLabel { dashboard, proxies, resources, logs, plans, more, profile };
APP_ENUM_INFO(PageLabel, "dashboard"sv, "proxies"sv, "resources"sv, "logs"sv, "plans"sv, "more"sv, "profile"sv);

/// Keys of the debouncer and throttler.
enum class FunctionTag {
  addCheckIpNum, applyProfile, autoLaunch, changeProxy, checkIp, handleWill, logs, renderPause, savePreferences,
  updateKorvoConfig, updateDelay, updateGroups, updateStatus,
};
APP_ENUM_INFO(FunctionTag, "addCheckIpNum"sv, "applyProfile"sv, "autoLaunch"sv, "changeProxy"sv, "checkIp"sv,
              "handleWill"sv, "logs"sv, "renderPause"sv, "savePreferences"sv, "updateKorvoConfig"sv,
              "updateDelay"sv, "updateGroups"sv, "updateStatus"sv);

enum class QueryTag { proxies };
APP_ENUM_INFO(QueryTag, "proxies"sv);

enum class SupportPlatform { MacOS };
APP_ENUM_INFO(SupportPlatform, "MacOS"sv);
/// The platform this app runs on.
constexpr SupportPlatform currentPlatform() { return SupportPlatform::MacOS; }

enum class CoreStatus { connecting, connected, disconnected };
APP_ENUM_INFO(CoreStatus, "connecting"sv, "connected"sv, "disconnected"sv);

enum class AuthorizeCode { none, success, error };
APP_ENUM_INFO(AuthorizeCode, "none"sv, "success"sv, "error"sv);

enum class ProfileType { file, url };
APP_ENUM_INFO(ProfileType, "file"sv, "url"sv);

/// Style of a chip; `delete_` because `delete` is reserved in C++.
enum class ChipType { action, delete_ };
APP_ENUM_INFO(ChipType, "action"sv, "delete"sv);

enum class CommonCardType { plain, filled };
APP_ENUM_INFO(CommonCardType, "plain"sv, "filled"sv);

enum class LoadingState { initial, loading, loaded, error };
APP_ENUM_INFO(LoadingState, "initial"sv, "loading"sv, "loaded"sv, "error"sv);

#undef APP_ENUM_INFO
#undef APP_ENUM_WIRES
#undef APP_WIRES

}  // namespace app::enums
