/*
 * Builds the engine's configuration as a chain of futures and writes it to disk. `genConfigFile`
 * starts `patchRawConfig`, which fetches the profile, moves its rules to "rules" for the script,
 * runs the script and hands the map to `overlayConfig`, which puts the final list back under
 * "rule". The overlay's inputs are copied before the chain starts, while the script is looked up
 * when its stage runs. The generator must outlive a running build, since one stage captures it.
 */
#include "app/engine_config/config_generator.h"

#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrent>

#include <array>
#include <atomic>
#include <stdexcept>

#include "app/common/base/secret_store.h"
#include "app/common/core_controller.h"
#include "app/common/path.h"
#include "app/common/print.h"
#include "app/common/private_file.h"
#include "app/common/scheduler.h"
#include "app/engine_config/script_runner.h"

namespace app::engine_config {
namespace {

using nlohmann::ordered_json;

/// `json[key]` as an object, made one when it is absent or not an object.
ordered_json& objectAt(ordered_json& json, const char* key) {
  // `operator[]` inserts null for an absent key, so one test covers a missing key and a wrong
  // type. An ordered_json object stores its members in a vector: adding a key to `json` can move
  // them, so the returned reference must not be used after the parent gains another key.
  ordered_json& v = json[key];
  if (!v.is_object()) v = ordered_json::object();
  return v;
}

// Takes a string as it is, since `dump` would put quotes around it; the number 443 becomes the
// text 443.
std::string textForm(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

template <class E>
std::string name(E e) {
  return std::string(enums::memberName(e));
}

// Touches only providers of type "http" with a textual url; others keep what the profile gave
// them. When `getProvidersFilePath` yields no path, the entry also stays as it was.
void setProviderPaths(ordered_json& config, const char* section, const char* kind, const std::string& profileId,
                      const common::AppPath& paths) {
  auto it = config.find(section);
  if (it == config.end() || !it->is_object()) return;
  for (auto& [providerName, provider] : it->items()) {
    if (!provider.is_object()) continue;
    const auto type = provider.find("type");
    const auto url = provider.find("url");
    // The JSON value itself is compared, so a type that is not text just fails to match instead of
    // throwing.
    if (type == provider.end() || *type != "http" || url == provider.end() || !url->is_string()) continue;
    if (auto path = paths.getProvidersFilePath(profileId, kind, url->get<std::string>())) provider["path"] = *path;
  }
}

// Returns a copy, so the caller can change or erase the key afterwards. A missing key or a value
// that is not a list gives an empty vector.
std::vector<ordered_json> listAt(const ordered_json& json, const char* key) {
  std::vector<ordered_json> out;
  if (auto it = json.find(key); it != json.end() && it->is_array()) out.assign(it->begin(), it->end());
  return out;
}

}  // namespace

std::string controllerSecret() {
  common::SecretVault& vault = common::secretVault();
  // An entry stored empty counts as none and is replaced.
  if (auto kept = vault.get(kControllerSecretKey); kept && !kept->empty()) return *kept;
  // Eight words of four bytes give 32 bytes, which become 64 hex digits.
  std::array<quint32, 8> words{};
  QRandomGenerator::system()->fillRange(words.data(), words.size());
  const QByteArray bytes(reinterpret_cast<const char*>(words.data()), sizeof(words));
  const std::string secret = bytes.toHex().toStdString();
  vault.put(kControllerSecretKey, secret);
  return secret;
}

ordered_json splitAddresses(const std::string& value) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : value) {
    if (c == ',' || c == ' ' || c == ';') {
      // Only a non-empty piece is kept, so "a;b c,,d" gives a, b, c, d with nothing for the gap
      // between the commas. The `clear` is needed because a moved-from string has unspecified
      // content.
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  if (pieces.size() >= 2) return pieces;
  return value;
}

ordered_json overlayConfig(ordered_json raw, const models::KorvoConfig& o, const OverlayInputs& in,
                           const common::AppPath& paths) {
  // A `raw` of another kind is replaced by an empty object, because writing by key to a list or a
  // string would throw.
  ordered_json c = raw.is_object() ? std::move(raw) : ordered_json::object();
  const models::Tun tun = o.tun.getRealTun(in.routeMode);

  c["external-controller"] = std::string(enums::wireName(o.externalController));
  // The controller never runs open: the profile's own secret, else the app's.
  // It is written even while the controller is closed, since the engine's
  // light update that opens it reuses the last set-up's secret.
  if (auto s = c.find("secret"); (s == c.end() || !s->is_string() || s->get<std::string>().empty()) &&
                                 !in.secret.empty()) {
    c["secret"] = in.secret;
  }
  c["external-ui"] = "";
  c["interface-name"] = "";
  c["external-ui-url"] = "";
  c["tcp-concurrent"] = o.tcpConcurrent;
  c["unified-delay"] = o.unifiedDelay;
  c["ipv6"] = o.ipv6;
  c["log-level"] = name(o.logLevel);
  c["keep-alive-interval"] = o.keepAliveInterval;
  c["mixed-port"] = o.mixedPort;
  c["port"] = o.port;
  c["socks-port"] = o.socksPort;
  c["redir-port"] = o.redirPort;
  c["tproxy-port"] = o.tproxyPort;
  c["find-process-mode"] = name(o.findProcessMode);
  c["allow-lan"] = o.allowLan;
  c["mode"] = name(o.mode);

  // `t` is used only until the next key is added to `c`, which could move the section.
  ordered_json& t = objectAt(c, "tun");
  t["enable"] = tun.enable;
  t["device"] = tun.device;
  t["dns-hijack"] = tun.dnsHijack;
  t["stack"] = name(tun.stack);
  t["route-address"] = ordered_json::array();
  t["auto-route"] = true;

  c["geodata-loader"] = name(o.geodataLoader);

  if (auto sniffer = c.find("sniffer"); sniffer != c.end() && sniffer->is_object()) {
    if (auto sniff = sniffer->find("sniff"); sniff != sniffer->end() && sniff->is_object()) {
      for (auto& [protocol, entry] : sniff->items()) {
        if (!entry.is_object()) continue;
        auto ports = entry.find("ports");
        if (ports == entry.end() || !ports->is_array()) continue;
        // Ports may mix numbers and text, so each is turned into text: [80, "8080-8880"] becomes
        // ["80", "8080-8880"].
        ordered_json texts = ordered_json::array();
        for (const auto& p : *ports) texts.push_back(textForm(p));
        *ports = std::move(texts);
      }
    }
  }

  // Made an object here so that the nested write of "store-selected" below cannot meet a value of
  // another type; the section's other keys stay.
  objectAt(c, "profile");
  setProviderPaths(c, "proxy-providers", "proxies", in.profileId, paths);
  setProviderPaths(c, "rule-providers", "rules", in.profileId, paths);
  c["profile"]["store-selected"] = false;
  c["geox-url"] = {{"mmdb", o.geoXUrl.mmdb}, {"asn", o.geoXUrl.asn}, {"geoip", o.geoXUrl.geoip},
                   {"geosite", o.geoXUrl.geosite}};
  // Without a user agent of the app's own, null is written, and it replaces one that the profile
  // set.
  c["global-ua"] = o.globalUa ? ordered_json(*o.globalUa) : ordered_json();

  ordered_json& hosts = objectAt(c, "hosts");
  // Merged host by host: an entry of the app replaces the profile's entry of the same name, and
  // the others stay.
  for (const auto& [host, value] : o.hosts) hosts[host] = splitAddresses(value);

  objectAt(c, "dns");
  const auto enable = c["dns"].find("enable");
  // Only the boolean true counts as enabled; the text "true" or the number 1 does not.
  const bool profileDns = enable != c["dns"].end() && enable->is_boolean() && enable->get<bool>();
  if (in.overrideDns || !profileDns) {
    models::Dns dns = o.dns;
    if (!profileDns) dns.nameserver.push_back("system://");
    // The engine refuses a DNS section without a default nameserver; a list
    // stored empty (the page keeps one now) is written as the built-in one.
    if (dns.defaultNameserver.empty()) dns.defaultNameserver = models::Dns{}.defaultNameserver;
    ordered_json written = dns.toJson();
    if (dns.enhancedMode == enums::DnsMode::hosts) {
      // The engine rejects this mode; leaving it out keeps its default.
      written.erase("enhanced-mode");
      static std::atomic<bool> warned{false};
      // `exchange` returns the earlier value, so only the first build logs this, even if two run
      // at once.
      if (!warned.exchange(true)) {
        common::commonPrint().log("DNS mode \"hosts\" is not supported by the engine; enhanced-mode left out",
                                  enums::LogLevel::warning);
      }
    }
    // Replaces the policy that `toJson` wrote: a domain with one server keeps a text, one with
    // several gets a list.
    ordered_json policy = ordered_json::object();
    for (const auto& [domain, servers] : dns.nameserverPolicy) policy[domain] = splitAddresses(servers);
    written["nameserver-policy"] = std::move(policy);
    c["dns"] = std::move(written);
  }
  if (in.appendSystemDns) {
    std::vector<ordered_json> servers = listAt(c["dns"], "nameserver");
    if (std::find(servers.begin(), servers.end(), ordered_json("system://")) == servers.end()) {
      servers.emplace_back("system://");
      c["dns"]["nameserver"] = servers;
    }
  }

  // Copied out before the erase, which drops "rules"; the list goes back under "rule" once the
  // override is applied.
  std::vector<ordered_json> rules = listAt(c, "rules");
  c.erase("rules");
  // With the type `added`, app rules [A, B] and profile rules [M] give [A, B, M]; with another
  // type the result is [A, B]. A selected script turns the override off, so [M] stays.
  if (in.overrideData.enable && !in.scriptSelected) {
    std::vector<ordered_json> next;
    for (const auto& r : in.overrideData.runningRule()) next.emplace_back(r);
    if (in.overrideData.rule.type == enums::OverrideRuleType::added) next.insert(next.end(), rules.begin(), rules.end());
    rules = std::move(next);
  }
  c["rule"] = rules;
  return c;
}

models::SetupParams getSetupParams(const models::Config& config) {
  models::SetupParams p;
  // Without a current profile the node choices keep their default, and the test URL is still
  // filled in.
  if (const auto* profile = config.currentProfile()) p.selectedMap = profile->selectedMap;
  p.testUrl = config.appSetting.testUrl;
  return p;
}

ConfigGenerator::ConfigGenerator(ConfigGeneratorOptions options) : options_(std::move(options)) {}

QFuture<ordered_json> ConfigGenerator::getProfileConfig(const std::string& profileId) {
  return options_.getConfig(profileId).then([](ordered_json config) {
    if (!config.is_object()) config = ordered_json::object();
    auto rule = config.find("rule");
    // Copied before the erase invalidates the iterator. A profile without "rule" gets a null
    // "rules", which the overlay reads as an empty list.
    ordered_json rules = rule == config.end() ? ordered_json() : *rule;
    config.erase("rule");
    config["rules"] = std::move(rules);
    return config;
  });
}

QFuture<ordered_json> ConfigGenerator::handleEvaluate(ordered_json config) {
  const models::Script* script = options_.config().scriptProps.currentScript();
  if (script == nullptr) return QtFuture::makeReadyFuture(std::move(config));
  // Lets a script index "proxy-providers" without testing for it; a map that meets no script does
  // not gain the key.
  if (!config.contains("proxy-providers")) config["proxy-providers"] = ordered_json::object();
  common::Scheduler& scheduler = options_.scheduler ? *options_.scheduler : common::appScheduler();
  return evaluateScript(script->content, config, scheduler, options_.scriptBound)
      .then([config](const std::expected<ordered_json, std::string>& r) {
        if (!r) throw std::runtime_error(r.error());
        // A script that returns nothing keeps the map it was given, which is why `config` is
        // captured by value. An error text becomes an exception, so it reaches the same failure
        // handler as a failed profile reading.
        return r->is_null() ? config : *r;
      });
}

QFuture<ordered_json> ConfigGenerator::patchRawConfig(const models::KorvoConfig& overlay) {
  const models::Config& config = options_.config();
  const models::Profile* profile = config.currentProfile();
  if (profile == nullptr || options_.paths == nullptr) return QtFuture::makeReadyFuture(ordered_json::object());
  // Copied now, because `profile` points into the stored settings, which may change before the
  // later stages run.
  OverlayInputs in;
  in.profileId = profile->id;
  in.overrideData = profile->overrideData;
  in.scriptSelected = config.scriptProps.currentScript() != nullptr;
  in.overrideDns = config.overrideDns;
  in.appendSystemDns = config.networkProps.appendSystemDns;
  in.routeMode = config.networkProps.routeMode;
  in.secret = controllerSecret();
  const common::AppPath* paths = options_.paths;
  // The script stage is started on the application's thread, and `unwrap` flattens the future it
  // returns. `paths` is carried as a plain pointer, so the object must live until the overlay has
  // run.
  return getProfileConfig(profile->id)
      .then(QCoreApplication::instance(), [this](ordered_json raw) { return handleEvaluate(std::move(raw)); })
      .unwrap()
      .then([overlay, in, paths](ordered_json raw) { return overlayConfig(std::move(raw), overlay, in, *paths); });
}

QFuture<std::string> ConfigGenerator::genConfigFile(const models::KorvoConfig& overlay) {
  const auto file = options_.paths ? options_.paths->configFilePath() : common::PathResult::error("no app paths");
  const auto home = options_.paths ? options_.paths->homeDirPath() : common::PathResult::error("no app paths");
  // A missing path is reported as the result text, as a failed write is, and not as a failed
  // future.
  if (!file || !home) return QtFuture::makeReadyFuture(file ? home.error() : file.error());
  auto notify = options_.showNotifier;
  // The failure handler stands before the write, so it sees only failures of the build; after one,
  // the empty object it returns goes on to be written.
  return patchRawConfig(overlay)
      .onFailed(QCoreApplication::instance(),
                [notify](const std::exception& e) {
                  // Unanswered: nothing is written, and the set-up stops with the text.
                  if (dynamic_cast<const common::EngineUnanswered*>(&e)) throw common::EngineUnanswered(e.what());
                  if (notify) notify(e.what());
                  return ordered_json::object();
                })
      .then([file = *file, home = *home](const ordered_json& config) {
        return QtConcurrent::run([config, file, home] {
          // One line without indentation. The `replace` handler puts a replacement character for
          // invalid UTF-8, where the default handler would throw and fail the set-up.
          const std::string text = config.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
          return common::writePrivateFile(file, QByteArray::fromStdString(text), home);
        });
      })
      .unwrap();
}

}  // namespace app::engine_config
