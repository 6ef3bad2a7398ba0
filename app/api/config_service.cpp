/*
 * Finds the remote configuration and, from the hosts it lists, a panel address that answers. All
 * sources are asked at once, by URL or through DNS TXT records, and the first readable
 * configuration is kept in remoteConfig_; the hosts are then probed in the same way and the first
 * good one goes to the panel client and into apiBaseUrl_. A source that fails gives none instead
 * of an error, so one bad source cannot stop the others. checkAvailability() runs both stages and
 * records which one failed.
 */
#include "app/api/config_service.h"

#include <QHostAddress>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <memory>

#include "app/api/panel_client.h"
#include "app/common/base/bounded_json.h"
#include "app/common/future.h"
#include "app/common/print.h"
#include "app/http/http_client.h"

namespace app::api {

using namespace std::chrono_literals;
using models::RemoteConfig;
using http::HttpResult;

namespace {

// The project's own hosts: never reached by tests, which name loopback
// sources through QUARN_CONFIG_SOURCES.
constexpr const char* kDefaultSources[] = {
    "http://files.quarn.app/ConFigOss.json",
    "https://code.quarn.app/quarn/config/raw/main/ConFigOss.json",
    "config.quarn.app",
};
// The order matters: fetchTxtFromResolver() chooses the request path by position in this list.
constexpr const char* kDefaultResolvers[] = {"dns.alidns.com", "cloudflare-dns.com"};
// Used when the remote configuration names no update address or could not be fetched.
constexpr const char* kDefaultUpdateUrl = "https://files.quarn.app/update.json";
// A configuration or a DNS reply is small; anything larger is no answer.
constexpr qint64 kMaxReply = 1024 * 1024;

// Blank parts are dropped, so "a, ,b" gives a and b, and a text of commas alone gives an empty
// list.
std::vector<std::string> splitList(const QString& text) {
  std::vector<std::string> out;
  for (const QString& part : text.split(',', Qt::SkipEmptyParts)) {
    const QString t = part.trimmed();
    if (!t.isEmpty()) out.push_back(t.toStdString());
  }
  return out;
}

bool isUrlSource(const std::string& s) { return s.starts_with("http://") || s.starts_with("https://"); }

bool isLoopbackHost(const QString& host) {
  const QHostAddress address(host);
  return host == "localhost" || (!address.isNull() && address.isLoopback());
}

/// The base URL of a resolver setting, none when it may not be used.
std::optional<QUrl> resolverBase(const std::string& setting) {
  const QString s = QString::fromStdString(setting).trimmed();
  // A bare host name gets https.
  QUrl url = s.contains("://") ? QUrl(s) : QUrl("https://" + s);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  // Plain http is accepted for a resolver on this machine only.
  if (url.scheme() == "http" && !isLoopbackHost(url.host())) return std::nullopt;
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  // Slashes at the end are cut because the caller appends "/resolve" or "/dns-query": a path of
  // "/dns/" becomes "/dns/resolve" and not "/dns//resolve".
  QString path = url.path();
  while (path.endsWith('/')) path.chop(1);
  url.setPath(path);
  return url;
}

// Arrays, numbers and other JSON that is no object are turned down here, so callers can look up
// keys at once.
std::optional<nlohmann::ordered_json> parseObject(const QByteArray& bytes) {
  auto j = common::parseOrderedJson(std::string_view(bytes.constData(), bytes.size()));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<RemoteConfig> readConfig(const std::optional<nlohmann::ordered_json>& j) {
  if (!j) return std::nullopt;
  auto c = RemoteConfig::fromJson(*j);
  if (!c) return std::nullopt;
  return *c;
}

/// The first value of `futures` that is not none, or none once all have
/// given none; a future that fails or is cancelled counts as none.
template <class T>
QFuture<std::optional<T>> firstOf(QObject* ctx, std::vector<QFuture<std::optional<T>>> futures) {
  common::Completer<std::optional<T>> done;
  // Shared by the callbacks of all futures; the one that brings it to 0 knows that nothing is
  // outstanding.
  auto left = std::make_shared<std::size_t>(futures.size());
  // With no futures no callback would ever run, and the result would stay open for good.
  if (futures.empty()) done.complete(std::nullopt);
  for (auto& f : futures) {
    // One flag for each future, so that it lowers the counter once even if both of its callbacks
    // run.
    auto counted = std::make_shared<bool>(false);
    auto settle = [done, left, counted](std::optional<T> value) mutable {
      if (*counted) return;
      *counted = true;
      --*left;
      // A value ends the wait at once, without regard to the futures still running. Those may call
      // complete() again later, so this counts on the first completion being the one that holds.
      if (value) done.complete(std::move(value));
      else if (*left == 0) done.complete(std::nullopt);
    };
    f.then(ctx,
           [settle](QFuture<std::optional<T>> r) mutable {
             std::optional<T> value;
             // result() rethrows the exception of a failed future; it is swallowed here so that
             // the failure counts as none.
             try {
               if (r.resultCount() > 0) value = r.result();
             } catch (...) {
             }
             settle(std::move(value));
           })
        .onCanceled(ctx, [settle]() mutable { settle(std::nullopt); });
  }
  return done.future();
}

}  // namespace

// The switch has no default case; unknown leaves it by break and shares the final return with any
// value outside the enum.
const char* errorCodeName(ConfigError e) {
  switch (e) {
    case ConfigError::config:
      return "CONFIG_ERROR";
    case ConfigError::apiHost:
      return "API_HOST_ERROR";
    case ConfigError::unknown:
      break;
  }
  return "UNKNOWN_ERROR";
}

ConfigSettings ConfigSettings::defaults() {
  ConfigSettings s;
  s.sources.assign(std::begin(kDefaultSources), std::end(kDefaultSources));
  s.resolvers.assign(std::begin(kDefaultResolvers), std::end(kDefaultResolvers));
  s.updateUrl = kDefaultUpdateUrl;
  return s;
}

// A variable that is set replaces the default list as a whole and adds nothing to it. Set to
// commas alone, it leaves no sources, which fetchConfig() reports as an error.
ConfigSettings ConfigSettings::fromEnvironment() {
  ConfigSettings s = defaults();
  if (qEnvironmentVariableIsSet("QUARN_CONFIG_SOURCES")) {
    s.sources = splitList(qEnvironmentVariable("QUARN_CONFIG_SOURCES"));
  }
  if (qEnvironmentVariableIsSet("QUARN_DOH_RESOLVERS")) {
    s.resolvers = splitList(qEnvironmentVariable("QUARN_DOH_RESOLVERS"));
  }
  if (qEnvironmentVariableIsSet("QUARN_UPDATE_URL")) {
    s.updateUrl = qEnvironmentVariable("QUARN_UPDATE_URL").trimmed().toStdString();
  }
  return s;
}

// Reads the text as base64 first and as plain JSON second. A text such as {"a":1} holds characters
// outside both alphabets, so it falls through to the last line.
std::optional<nlohmann::ordered_json> decodeConfigData(const std::string& text) {
  const QByteArray t = QByteArray::fromStdString(text).trimmed();
  // The two alphabets differ in the characters for 62 and 63 (+ and / against - and _), so a text
  // using neither pair is settled by the first round.
  for (auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
    // Padding must be right: a text whose length is no multiple of four is no base64 here.
    if (t.isEmpty() || t.size() % 4 != 0) break;
    // Without the abort flag Qt would skip foreign characters, and plain JSON could decode to
    // rubbish instead of failing.
    auto decoded = QByteArray::fromBase64Encoding(t, alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) continue;
    // Strict UTF-8: bytes that do not read back the same are no base64 configuration.
    if (QString::fromUtf8(decoded.decoded).toUtf8() != decoded.decoded) continue;
    // Base64 that decodes but is no JSON object is refused, not read as JSON.
    return parseObject(decoded.decoded);
  }
  return parseObject(QByteArray::fromStdString(text));
}

// Joins the TXT answers in the order of the reply and decodes the result as one text, so a
// configuration may be spread over several strings or records.
std::optional<RemoteConfig> configFromDnsReply(const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto answers = reply.find("Answer");
  if (answers == reply.end() || !answers->is_array() || answers->empty()) return std::nullopt;
  std::string joined;
  for (const auto& answer : *answers) {
    if (!answer.is_object()) return std::nullopt;
    auto type = answer.find("type");
    // Type 16 is TXT. Other records, such as a CNAME on the way to it, are passed over and do not
    // spoil the reply.
    if (type == answer.end() || !type->is_number_integer() || type->get<std::int64_t>() != 16) continue;
    auto data = answer.find("data");
    // A TXT record without text makes the whole reply unusable, since the joined text would have a
    // gap.
    if (data == answer.end() || !data->is_string()) return std::nullopt;
    // A long TXT value comes as several quoted strings: "abc" "def" becomes abcdef. Base64
    // contains neither quotes nor spaces, so nothing of it is lost.
    for (char c : data->get<std::string>()) {
      if (c != '"' && c != ' ') joined += c;
    }
  }
  if (joined.empty()) return std::nullopt;
  return readConfig(decodeConfigData(joined));
}

std::optional<std::string> panelBaseForHost(const std::string& entry) {
  if (entry.empty()) return std::nullopt;
  std::string base = QString::fromStdString(entry).trimmed().toStdString();
  if (base.ends_with('/')) base.pop_back();
  if (base.empty()) return std::nullopt;
  // Starts the search behind the scheme; otherwise its own "//" would be taken for a path and
  // "/api/v1" would never be added.
  std::size_t from = 0;
  if (base.starts_with("http://")) from = 7;
  else if (base.starts_with("https://")) from = 8;
  if (base.find('/', from) == std::string::npos) base += "/api/v1";
  return base;
}

ConfigService::ConfigService(ConfigSettings settings, PanelClient* panel, common::Scheduler* scheduler, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), panel_(panel) {
  http::BaseOptions o;
  o.connectTimeout = 10s;
  o.receiveTimeout = 15s;
  // Every status is let through as a response, so the handlers below compare it with 200
  // themselves.
  o.validateStatus = [](int) { return true; };
  o.maxBody = kMaxReply;
  o.headers = {{"content-type", "application/json"},
               {"accept", "application/json"},
               {"User-Agent", QByteArray::fromStdString(http::panelUserAgent())}};
  // Owned through the QObject parent, so it is destroyed together with the service.
  client_ = new http::HttpClient(o, scheduler, this);
}

ConfigService::~ConfigService() = default;

// Asks every source at the same time, and the fastest usable answer wins, not the first in the
// list. When all fail, the configuration from an earlier fetch stays in place.
QFuture<models::Result<RemoteConfig>> ConfigService::fetchConfig() {
  using R = models::Result<RemoteConfig>;
  std::vector<std::string> urls, domains;
  for (const auto& s : settings_.sources) (isUrlSource(s) ? urls : domains).push_back(s);
  if (urls.empty() && domains.empty()) return QtFuture::makeReadyFuture(R::error("没有可用的配置源"));
  std::vector<QFuture<std::optional<RemoteConfig>>> steps;
  for (const auto& u : urls) steps.push_back(fetchFromUrl(u));
  for (const auto& d : domains) steps.push_back(fetchFromDnsTxtRecord(d));
  // The winner is kept as soon as it arrives, whoever waits for the result.
  return firstOf(this, steps).then(this, [this](const std::optional<RemoteConfig>& c) -> R {
    if (!c) return R::error("所有配置源都失败");
    // Stored before the signal, so that slots already read the new configuration.
    remoteConfig_ = *c;
    emit remoteConfigChanged();
    return *c;
  });
}

QFuture<std::optional<RemoteConfig>> ConfigService::fetchFromUrl(const std::string& url) {
  if (!isUrlSource(url)) return fetchFromDnsTxtRecord(url);
  return client_->get(QUrl(QString::fromStdString(url))).then(this, [](const HttpResult& r) -> std::optional<RemoteConfig> {
    if (!r || r->status != 200) return std::nullopt;
    return readConfig(decodeConfigData(r->body.toStdString()));
  });
}

// Puts the same question to both resolvers and takes the first configuration. A scheme in front of
// the name is cut off, since DNS needs the bare domain.
QFuture<std::optional<RemoteConfig>> ConfigService::fetchFromDnsTxtRecord(const std::string& source) {
  std::string domain = source;
  if (domain.starts_with("http://")) domain.erase(0, 7);
  else if (domain.starts_with("https://")) domain.erase(0, 8);
  std::vector<QFuture<std::optional<RemoteConfig>>> lookups;
  // Stops at two because request paths exist for the first and second resolver only; further
  // entries are ignored.
  for (std::size_t i = 0; i < settings_.resolvers.size() && i < 2; ++i) lookups.push_back(fetchTxtFromResolver(i, domain));
  return firstOf(this, lookups);
}

QFuture<std::optional<RemoteConfig>> ConfigService::fetchTxtFromResolver(std::size_t index, const std::string& domain) {
  auto base = resolverBase(settings_.resolvers[index]);
  if (!base) return QtFuture::makeReadyFuture(std::optional<RemoteConfig>());
  QUrl url = *base;
  // The first resolver is asked at "/resolve". The second is asked at "/dns-query" and needs the
  // accept header below to answer in JSON.
  url.setPath(url.path() + (index == 0 ? "/resolve" : "/dns-query"));
  QUrlQuery query;
  query.addQueryItem("name", QString(QUrl::toPercentEncoding(QString::fromStdString(domain))));
  query.addQueryItem("type", "TXT");
  url.setQuery(query);
  http::HttpRequest request;
  request.url = url;
  if (index == 1) request.headers = {{"accept", "application/dns-json"}};
  return client_->send(std::move(request)).then(this, [](const HttpResult& r) -> std::optional<RemoteConfig> {
    if (!r || r->status != 200) return std::nullopt;
    auto reply = parseObject(r->body);
    if (!reply) return std::nullopt;
    auto status = reply->find("Status");
    // Status is the DNS response code, and 0 means no error; NXDOMAIN, for example, arrives as 3
    // in a reply that is still HTTP 200.
    if (status == reply->end() || !status->is_number_integer() || status->get<std::int64_t>() != 0) return std::nullopt;
    return configFromDnsReply(*reply);
  });
}

// Probes one host entry and gives its API base when the panel's guest configuration answers with
// 200. The base is returned, not the probed address, because it is what the panel client is set
// to.
QFuture<std::optional<std::string>> ConfigService::checkHost(const std::string& entry) {
  using R = std::optional<std::string>;
  auto base = panelBaseForHost(entry);
  if (!base) return QtFuture::makeReadyFuture(R());
  const QUrl baseUrl(QString::fromStdString(*base));
  // The panel gets the user's password and token: https only, loopback aside.
  if (baseUrl.isRelative() || !isAllowedPanelBase(baseUrl)) return QtFuture::makeReadyFuture(R());
  return client_->get(QUrl(QString::fromStdString(*base + "/guest/comm/config")))
      .then(this, [base](const HttpResult& r) -> R {
        if (!r || r->status != 200) return std::nullopt;
        bool declaresJson = false;
        for (const auto& v : r->header("content-type")) declaresJson |= v.toLower().contains("json");
        // A reply that calls itself JSON must also parse; for other content types the status alone
        // decides.
        if (declaresJson) {
          auto j = common::parseOrderedJson(std::string_view(r->body.constData(), r->body.size()));
          if (j.is_discarded()) return std::nullopt;
        }
        return base;
      });
}

// Uses the configuration already held and fetches one only when there is none. Hosts are probed
// together, so the quickest to answer is chosen, whatever its place in the list.
QFuture<std::optional<std::string>> ConfigService::findAvailableHost() {
  using R = std::optional<std::string>;
  auto probe = [this]() -> QFuture<R> {
    if (!remoteConfig_ || remoteConfig_->hosts.empty()) return QtFuture::makeReadyFuture(R());
    std::vector<QFuture<R>> probes;
    for (const auto& host : remoteConfig_->hosts) probes.push_back(checkHost(host));
    return firstOf(this, probes).then(this, [this](const R& base) -> R {
      if (!base) return std::nullopt;
      // The panel client has the last word: if it refuses the address, the result is none and
      // apiBaseUrl_ keeps its old value. Without a panel client the address is just recorded.
      if (panel_ && !panel_->setBaseUrl(QUrl(QString::fromStdString(*base)))) return std::nullopt;
      apiBaseUrl_ = *base;
      emit apiBaseUrlChanged();
      return base;
    });
  };
  if (remoteConfig_) return probe();
  // The continuation returns a future itself; unwrap() flattens the two into one.
  return fetchConfig().then(this, [probe](const models::Result<RemoteConfig>& c) -> QFuture<R> {
    if (!c) return QtFuture::makeReadyFuture(R());
    return probe();
  }).unwrap();
}

// Fetches the configuration anew even if one is held, then probes its hosts. errorCode_ tells the
// stages apart: config when no source answered, apiHost when no host did, and unknown when the
// host search ended in an exception.
QFuture<bool> ConfigService::checkAvailability() {
  return fetchConfig()
      .then(this,
            [this](const models::Result<RemoteConfig>& c) -> QFuture<bool> {
              if (!c) {
                errorCode_ = ConfigError::config;
                return QtFuture::makeReadyFuture(false);
              }
              return findAvailableHost()
                  .then(this,
                        [this](const std::optional<std::string>& base) {
                          // A success also clears the code left by an earlier failure.
                          errorCode_ = base ? std::nullopt : std::optional(ConfigError::apiHost);
                          return base.has_value();
                        })
                  .onFailed(this, [this] {
                    errorCode_ = ConfigError::unknown;
                    return false;
                  });
            })
      .unwrap();
}

QFuture<QUrl> ConfigService::updateManifestUrl() {
  // Evaluated after the fetch, so that it sees a configuration which has just arrived.
  auto pick = [this] {
    if (remoteConfig_ && !remoteConfig_->updateUrl.empty()) return QUrl(QString::fromStdString(remoteConfig_->updateUrl));
    return QUrl(QString::fromStdString(settings_.updateUrl));
  };
  if (remoteConfig_) return QtFuture::makeReadyFuture(pick());
  // The result is not looked at: a success is already in remoteConfig_, and after a failure pick()
  // falls back to the address from the settings.
  return fetchConfig().then(this, [pick](const models::Result<RemoteConfig>&) { return pick(); });
}

// May be called repeatedly; the client is closed and the message logged the first time only.
void ConfigService::dispose() {
  if (disposed_) return;
  client_->close();
  disposed_ = true;
  common::commonPrint().log("ConfigService 资源已清理");
}

}  // namespace app::api
