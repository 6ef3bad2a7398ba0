#pragma once

// The remote app configuration and the discovery of a working panel host:
// every configuration source is asked at once (file URLs, and domains whose
// DNS TXT records carry it, read through two DNS-over-HTTPS resolvers), the
// first configuration to arrive wins; then every panel host it names is
// probed at once, and the first to answer becomes the panel client's base.
//
//   api::ConfigService& config = api::configService();
//   config.checkAvailability().then(ctx, [&](bool ok) {
//     if (!ok) show(config.errorCode());  // CONFIG_ERROR, API_HOST_ERROR, ...
//   });

#include <QFuture>
#include <QObject>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/models/common.h"
#include "app/models/remote_config.h"

namespace app::common {
class Scheduler;
}
namespace app::http {
class HttpClient;
}

namespace app::api {

class PanelClient;

/// Where the remote configuration and the update manifest come from.
struct ConfigSettings {
  /// URL sources ("http://", "https://") and bare domain names whose TXT
  /// records carry the configuration; URLs first, then domains.
  std::vector<std::string> sources;
  /// Two DNS-over-HTTPS resolvers answering in the JSON form: the first is
  /// asked at "/resolve", the second at "/dns-query". A host name (with an
  /// optional port) means https; a full "http://" base is used only on loopback.
  std::vector<std::string> resolvers;
  /// The update manifest's address while no remote configuration is known.
  std::string updateUrl;

  /// The built-in values: placeholders on the project's own host name and two
  /// public resolvers.
  static ConfigSettings defaults();
  /// The defaults, with `QUARN_CONFIG_SOURCES`, `QUARN_DOH_RESOLVERS` (each
  /// comma-separated) and `QUARN_UPDATE_URL` in place of them when set.
  static ConfigSettings fromEnvironment();
};

/// What the last `checkAvailability` found wrong.
enum class ConfigError {
  config,   // "CONFIG_ERROR": no source gave a configuration
  apiHost,  // "API_HOST_ERROR": no panel host answered
  unknown,  // "UNKNOWN_ERROR"
};
/// "CONFIG_ERROR", "API_HOST_ERROR" or "UNKNOWN_ERROR".
const char* errorCodeName(ConfigError e);

/// The configuration in `text`: its base64 form (trimmed, standard or URL-safe
/// alphabet, strict UTF-8) or the JSON text itself; must be an object. Base64
/// that decodes to anything but a JSON object gives none.
std::optional<nlohmann::ordered_json> decodeConfigData(const std::string& text);
/// The configuration carried by a DNS JSON reply: the "data" of every TXT
/// answer (type 16) in order, with quotes and spaces removed, joined and
/// decoded; none when there is none or it does not read.
std::optional<models::RemoteConfig> configFromDnsReply(const nlohmann::ordered_json& reply);
/// The panel API base for a host entry: trimmed, one trailing "/" dropped,
/// "/api/v1" appended when the entry has no path. None for an empty entry.
std::optional<std::string> panelBaseForHost(const std::string& entry);

class ConfigService final : public QObject {
  Q_OBJECT

 public:
  /// `panel` is told each base that discovery settles on; timers run on
  /// `scheduler` (the app's when none).
  ConfigService(ConfigSettings settings, PanelClient* panel, common::Scheduler* scheduler = nullptr,
                QObject* parent = nullptr);
  ~ConfigService() override;

  /// Asks every source at once: the first configuration that arrives (also
  /// kept as `remoteConfig`), or "没有可用的配置源" / "所有配置源都失败".
  QFuture<models::Result<models::RemoteConfig>> fetchConfig();
  /// Probes every host of the configuration (fetched first when none is
  /// kept) at once: the first base that answers, which becomes `apiBaseUrl`
  /// and the panel client's base; none when no host answers.
  QFuture<std::optional<std::string>> findAvailableHost();
  /// `fetchConfig`, then `findAvailableHost`: true when a panel host was
  /// found; sets `errorCode`. Never fails.
  QFuture<bool> checkAvailability();
  /// The update manifest's address: the configuration's "UpdateUrl" (fetched
  /// first when none is kept), else the built-in one.
  QFuture<QUrl> updateManifestUrl();
  /// Closes the client once (requests in flight end) and logs it.
  void dispose();
  bool isDisposed() const { return disposed_; }

  /// The configuration of the last successful fetch; none before.
  const std::optional<models::RemoteConfig>& remoteConfig() const { return remoteConfig_; }
  /// The panel API base of the last successful discovery; none before.
  const std::optional<std::string>& apiBaseUrl() const { return apiBaseUrl_; }
  /// The outcome of the last `checkAvailability`; none after a success.
  const std::optional<ConfigError>& errorCode() const { return errorCode_; }

  const ConfigSettings& settings() const { return settings_; }
  http::HttpClient& http() { return *client_; }

 signals:
  void remoteConfigChanged();
  void apiBaseUrlChanged();

 private:
  QFuture<std::optional<models::RemoteConfig>> fetchFromUrl(const std::string& url);
  QFuture<std::optional<models::RemoteConfig>> fetchFromDnsTxtRecord(const std::string& domain);
  QFuture<std::optional<models::RemoteConfig>> fetchTxtFromResolver(std::size_t index, const std::string& domain);
  QFuture<std::optional<std::string>> checkHost(const std::string& entry);

  ConfigSettings settings_;
  PanelClient* panel_;
  http::HttpClient* client_;
  bool disposed_ = false;
  std::optional<models::RemoteConfig> remoteConfig_;
  std::optional<std::string> apiBaseUrl_;
  std::optional<ConfigError> errorCode_;
};

}  // namespace app::api
