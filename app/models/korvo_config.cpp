/*
 * Maps the engine settings and their sections to JSON through one constant field table per record.
 * The macros near the end build each record's reader, writer, hash and text form from its table,
 * so table order decides key order. Nested records go through their own `fromJson`, and errors
 * gain a path on the way out. The "tun", "dns" and "geox-url" sections are the exception: bad
 * content inside them yields the section's defaults instead of an error.
 */
#include "app/models/korvo_config.h"

#include "app/models/json_codec.h"

namespace app::models {
namespace {

using codec::field;
using codec::Field;
using codec::Json;
using codec::required;

// Used in place of the general enumeration codec, which would decode by wire name. `readField`
// calls it only for a present, non-null value. Because the field has its own reader, a missing
// "type" reports plain "a value is required" without the list of accepted words.
enums::GroupType readGroupType(const Json& j) {
  if (!j.is_string()) codec::failType("a text", j);
  auto t = enums::parseProfileType(j.get_ref<const std::string&>());
  if (!t) codec::fail(t.error());
  return *t;
}
// Counterpart of `readGroupType`: the word written here has to stay one that `parseProfileType`
// accepts, or a stored group would no longer load.
Json writeGroupType(const enums::GroupType& t) { return std::string(enums::kernelWord(t)); }

// "find-process-mode" alone is lenient: anything but "off" is always.
enums::FindProcessMode readFindProcessMode(const Json& j) {
  // The string test must come first, since `get_ref` throws on another kind of value. An absent or
  // null key does not get here and keeps the member's default, which is also `always`.
  return j.is_string() && j.get_ref<const std::string&>() == "off" ? enums::FindProcessMode::off
                                                                    : enums::FindProcessMode::always;
}

// Neither key has a fallback: {"id": "a"} fails with "value: a value is required".
const auto kRule = codec::table<Rule>("Rule", required("id", &Rule::id), required("value", &Rule::value));

// Unset optional members are written as null, and null reads back as unset. A group is read
// strictly even inside the full configuration: a bad type in the second group fails the whole read
// with the path "proxy-groups[1].type".
const auto kProxyGroup = codec::table<ProxyGroup>(
    "ProxyGroup", required("name", &ProxyGroup::name),
    Field<ProxyGroup, enums::GroupType>{"type", "type", &ProxyGroup::type, true, &readGroupType, &writeGroupType},
    field("proxies", &ProxyGroup::proxies), field("use", &ProxyGroup::use),
    field("interval", &ProxyGroup::interval), field("lazy", &ProxyGroup::lazy), field("url", &ProxyGroup::url),
    field("timeout", &ProxyGroup::timeout), field("max-failed-times", "maxFailedTimes", &ProxyGroup::maxFailedTimes),
    field("filter", &ProxyGroup::filter), field("exclude-filter", "excludeFilter", &ProxyGroup::excludeFilter),
    field("exclude-type", "excludeType", &ProxyGroup::excludeType),
    field("expected-status", "expectedStatus", &ProxyGroup::expectedStatus), field("hidden", &ProxyGroup::hidden),
    field("icon", &ProxyGroup::icon));

// An absent or null key keeps the member's default, while an empty list replaces it, so "geosite":
// [] clears the default entry.
const auto kFallbackFilter = codec::table<FallbackFilter>(
    "FallbackFilter", field("geoip", &FallbackFilter::geoip),
    field("geoip-code", "geoipCode", &FallbackFilter::geoipCode), field("geosite", &FallbackFilter::geosite),
    field("ipcidr", &FallbackFilter::ipcidr), field("domain", &FallbackFilter::domain));

// "fallback-filter" is read strictly, so one wrong value in it fails the whole DNS section, and
// `safeDnsFromJson` then returns the defaults for every DNS key.
const auto kDns = codec::table<Dns>(
    "Dns", field("enable", &Dns::enable), field("listen", &Dns::listen), field("prefer-h3", "preferH3", &Dns::preferH3),
    field("use-hosts", "useHosts", &Dns::useHosts), field("use-system-hosts", "useSystemHosts", &Dns::useSystemHosts),
    field("respect-rules", "respectRules", &Dns::respectRules), field("ipv6", &Dns::ipv6),
    field("default-nameserver", "defaultNameserver", &Dns::defaultNameserver),
    field("enhanced-mode", "enhancedMode", &Dns::enhancedMode),
    field("fake-ip-range", "fakeIpRange", &Dns::fakeIpRange),
    field("fake-ip-filter", "fakeIpFilter", &Dns::fakeIpFilter),
    field("nameserver-policy", "nameserverPolicy", &Dns::nameserverPolicy), field("nameserver", &Dns::nameserver),
    field("fallback", &Dns::fallback),
    field("proxy-server-nameserver", "proxyServerNameserver", &Dns::proxyServerNameserver),
    field("fallback-filter", "fallbackFilter", &Dns::fallbackFilter));

// "auto-route" and "route-address" carry the stored choice; `getRealTun` overrides them for the
// engine.
const auto kTun = codec::table<Tun>("Tun", field("enable", &Tun::enable), field("device", &Tun::device),
                                   field("auto-route", "autoRoute", &Tun::autoRoute), field("stack", &Tun::stack),
                                   field("dns-hijack", "dnsHijack", &Tun::dnsHijack),
                                   field("route-address", "routeAddress", &Tun::routeAddress));

const auto kGeoXUrl = codec::table<GeoXUrl>("GeoXUrl", field("mmdb", &GeoXUrl::mmdb), field("asn", &GeoXUrl::asn),
                                           field("geoip", &GeoXUrl::geoip), field("geosite", &GeoXUrl::geosite));

// The three sections with their own reader must be objects when present: "tun": "on" fails the
// whole configuration, whereas {"enable": true, "device": 5} gives a default `Tun`, with `enable`
// false. They set no writer, so the ordinary record codec writes them.
const auto kKorvoConfig = codec::table<KorvoConfig>(
    "KorvoConfig", field("mixed-port", "mixedPort", &KorvoConfig::mixedPort),
    field("socks-port", "socksPort", &KorvoConfig::socksPort), field("port", &KorvoConfig::port),
    field("redir-port", "redirPort", &KorvoConfig::redirPort),
    field("tproxy-port", "tproxyPort", &KorvoConfig::tproxyPort), field("mode", &KorvoConfig::mode),
    field("allow-lan", "allowLan", &KorvoConfig::allowLan), field("log-level", "logLevel", &KorvoConfig::logLevel),
    field("ipv6", &KorvoConfig::ipv6),
    Field<KorvoConfig, enums::FindProcessMode>{"find-process-mode", "findProcessMode", &KorvoConfig::findProcessMode,
                                               false, &readFindProcessMode},
    field("keep-alive-interval", "keepAliveInterval", &KorvoConfig::keepAliveInterval),
    field("unified-delay", "unifiedDelay", &KorvoConfig::unifiedDelay),
    field("tcp-concurrent", "tcpConcurrent", &KorvoConfig::tcpConcurrent),
    Field<KorvoConfig, Tun>{"tun", "tun", &KorvoConfig::tun, false, &codec::safeObject<Tun, &Tun::safeFormJson>},
    Field<KorvoConfig, Dns>{"dns", "dns", &KorvoConfig::dns, false, &codec::safeObject<Dns, &Dns::safeDnsFromJson>},
    Field<KorvoConfig, GeoXUrl>{"geox-url", "geoXUrl", &KorvoConfig::geoXUrl, false,
                                &codec::safeObject<GeoXUrl, &GeoXUrl::safeFormJson>},
    field("geodata-loader", "geodataLoader", &KorvoConfig::geodataLoader),
    field("proxy-groups", "proxyGroups", &KorvoConfig::proxyGroups), field("rule", &KorvoConfig::rule),
    field("global-ua", "globalUa", &KorvoConfig::globalUa),
    field("external-controller", "externalController", &KorvoConfig::externalController),
    field("hosts", &KorvoConfig::hosts));

}  // namespace

// A member added to a record needs an entry in its table as well. Without one it is missing from
// the JSON, the hash and the text form, while the defaulted equality still compares it.
APP_MODELS_DEFINE_RECORD(Rule, kRule)
APP_MODELS_DEFINE_RECORD(ProxyGroup, kProxyGroup)
APP_MODELS_DEFINE_RECORD(FallbackFilter, kFallbackFilter)
APP_MODELS_DEFINE_RECORD(Dns, kDns)
APP_MODELS_DEFINE_RECORD(Tun, kTun)
APP_MODELS_DEFINE_RECORD(GeoXUrl, kGeoXUrl)
APP_MODELS_DEFINE_RECORD(KorvoConfig, kKorvoConfig)

Dns Dns::safeDnsFromJson(const Json& json) { return fromJson(json).value_or(Dns{}); }

// The error is dropped here, so a caller that has to report why a section was refused needs
// `fromJson`.
Tun Tun::safeFormJson(const Json& json) { return fromJson(json).value_or(Tun{}); }

// Works on a copy, so the stored section keeps its own `autoRoute` and `routeAddress`. The result
// is for the engine; storing it would lose those choices.
Tun Tun::getRealTun(enums::RouteMode /*routeMode*/) const {
  Tun t = *this;
  t.autoRoute = true;
  t.routeAddress.clear();
  return t;
}

// The fallback is all or nothing: {"asn": "x"} changes one address and keeps three defaults, but
// adding "mmdb": 1 discards "x" too.
GeoXUrl GeoXUrl::safeFormJson(const Json& json) { return fromJson(json).value_or(GeoXUrl{}); }

}  // namespace app::models
