#pragma once

// The app's overlay of engine settings and its sections; JSON keys are the
// engine's own configuration keys.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/base/json_value.h"
#include "app/common/base/ordered_map.h"
#include "app/enum/enum.h"
#include "app/models/json_error.h"

namespace app::models {

using StringMap = common::OrderedMap<std::string, std::string>;

/// One engine rule line with an identifier ({"id", "value"}, both required).
struct Rule {
  std::string id;
  std::string value;  // one engine rule line

  APP_MODELS_RECORD(Rule);
};

/// A proxy group in the engine's group options; "type" travels as the kernel word.
struct ProxyGroup {
  std::string name;
  enums::GroupType type = enums::GroupType::Selector;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;  // provider names
  std::optional<std::int64_t> interval;
  std::optional<bool> lazy;
  std::optional<std::string> url;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  common::JsonValue expectedStatus;  // any JSON value, null when absent
  std::optional<bool> hidden;
  std::optional<std::string> icon;

  APP_MODELS_RECORD(ProxyGroup);
};

/// When the engine takes the answers of its fallback resolvers.
struct FallbackFilter {
  bool geoip = true;
  std::string geoipCode = "CN";
  std::vector<std::string> geosite = {"gfw"};
  std::vector<std::string> ipcidr = {"240.0.0.0/4"};
  std::vector<std::string> domain = {"+.google.com", "+.facebook.com", "+.youtube.com"};

  APP_MODELS_RECORD(FallbackFilter);
};

/// The DNS section of the overlay ("dns").
struct Dns {
  bool enable = true;
  std::string listen = "127.0.0.1:1053";  // loopback only: the LAN gets no open resolver
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = true;
  std::vector<std::string> defaultNameserver = {"223.5.5.5"};
  enums::DnsMode enhancedMode = enums::DnsMode::fakeIp;
  std::string fakeIpRange = "198.18.0.1/16";
  std::vector<std::string> fakeIpFilter = {"*.lan", "localhost.ptlogin2.qq.com"};
  StringMap nameserverPolicy = {
      {"www.baidu.com", "114.114.114.114"},
      {"+.corp.example.com", "10.0.0.1"},
      {"geosite:cn", "https://doh.pub/dns-query"},
  };
  std::vector<std::string> nameserver = {"https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"};
  std::vector<std::string> fallback = {"tls://8.8.4.4", "tls://1.1.1.1"};
  std::vector<std::string> proxyServerNameserver = {"https://doh.pub/dns-query"};
  FallbackFilter fallbackFilter;

  APP_MODELS_RECORD(Dns);
  /// `fromJson`, or the whole default section when that fails.
  static Dns safeDnsFromJson(const nlohmann::ordered_json& json);
  /// Equal, with the policy in the same order (a reorder is a change to store).
  friend bool identical(const Dns& a, const Dns& b) { return a == b && identical(a.nameserverPolicy, b.nameserverPolicy); }
};

/// The TUN section of the overlay ("tun").
struct Tun {
  bool enable = false;
  std::string device = "Brindor";
  bool autoRoute = false;
  enums::TunStack stack = enums::TunStack::mixed;
  std::vector<std::string> dnsHijack = {"any:53"};
  std::vector<std::string> routeAddress;

  APP_MODELS_RECORD(Tun);
  /// `fromJson`, or the default section for null and whenever that fails.
  static Tun safeFormJson(const nlohmann::ordered_json& json);
  /// The section as sent to the engine: automatic routes and no route addresses;
  /// on this platform the route mode does not change it.
  Tun getRealTun(enums::RouteMode routeMode) const;
};

/// Download addresses of the four geodata files ("geox-url").
struct GeoXUrl {
  std::string mmdb = "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-Country.mmdb";
  std::string asn = "https://github.com/P3TERX/GeoLite.mmdb/raw/download/GeoLite2-ASN.mmdb";
  std::string geoip = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat";
  std::string geosite = "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";

  APP_MODELS_RECORD(GeoXUrl);
  /// `fromJson`, or the default section for null and whenever that fails.
  static GeoXUrl safeFormJson(const nlohmann::ordered_json& json);
};

/// The app's own engine settings, laid over every profile when the engine
/// configuration is generated.
struct KorvoConfig {
  std::int64_t mixedPort = 7890;
  std::int64_t socksPort = 0;
  std::int64_t port = 0;
  std::int64_t redirPort = 0;
  std::int64_t tproxyPort = 0;
  enums::Mode mode = enums::Mode::rule;
  bool allowLan = false;
  enums::LogLevel logLevel = enums::LogLevel::error;
  bool ipv6 = true;
  enums::FindProcessMode findProcessMode = enums::FindProcessMode::always;
  std::int64_t keepAliveInterval = 30;  // seconds
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl;
  enums::GeodataLoader geodataLoader = enums::GeodataLoader::memconservative;
  std::vector<ProxyGroup> proxyGroups;
  std::vector<std::string> rule;  // engine rule lines
  std::optional<std::string> globalUa;
  enums::ExternalControllerStatus externalController = enums::ExternalControllerStatus::close;
  StringMap hosts;  // host or pattern to one or more addresses

  APP_MODELS_RECORD(KorvoConfig);
  /// Equal, with the hosts and the DNS policy in the same order.
  friend bool identical(const KorvoConfig& a, const KorvoConfig& b) {
    return a == b && identical(a.hosts, b.hosts) && identical(a.dns, b.dns);
  }
};

}  // namespace app::models
