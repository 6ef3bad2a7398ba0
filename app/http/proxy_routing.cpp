#include "app/http/proxy_routing.h"

#include <QNetworkProxy>
#include <QUrl>

#include <memory>
#include <mutex>

#include "app/http/http_client.h"

namespace app::http {

std::string BrindorHttpOverrides::handleFindProxy(const QUrl& url) const {
  const std::optional<int> running = proxyPort_ ? proxyPort_() : std::nullopt;
  // The decision line names the URL by scheme, host and port (paths and
  // queries carry tokens) and tells whether the proxy runs.
  if (log_) log_("find " + safeUrlText(url) + " proxy:" + (running ? "true" : "false"));
  // 127.0.0.1 always goes directly.
  const std::optional<int> port = url.host() != QLatin1String("127.0.0.1") ? running : std::nullopt;
  if (!port) return "DIRECT";
  return "PROXY localhost:" + std::to_string(*port);
}

QList<QNetworkProxy> BrindorHttpOverrides::queryProxy(const QNetworkProxyQuery& query) {
  if (query.queryType() != QNetworkProxyQuery::UrlRequest) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  const std::string decision = handleFindProxy(query.url());
  constexpr std::string_view kProxy = "PROXY localhost:";
  if (!decision.starts_with(kProxy)) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  const int port = std::stoi(decision.substr(kProxy.size()));
  return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("localhost"), static_cast<quint16>(port))};
}

namespace {

std::mutex& installedMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<BrindorHttpOverrides>& installed() {
  static std::shared_ptr<BrindorHttpOverrides> overrides;
  return overrides;
}

}  // namespace

void installHttpOverrides(BrindorHttpOverrides::ProxyPort proxyPort, BrindorHttpOverrides::Log log) {
  auto ours = std::make_shared<BrindorHttpOverrides>(proxyPort, log);
  {
    std::lock_guard lock(installedMutex());
    installed() = std::move(ours);
  }
  // Qt owns the application's factory; it decides the same way.
  QNetworkProxyFactory::setApplicationProxyFactory(new BrindorHttpOverrides(std::move(proxyPort), std::move(log)));
}

void uninstallHttpOverrides() {
  {
    std::lock_guard lock(installedMutex());
    installed().reset();
  }
  QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
}

QList<QNetworkProxy> ClientProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
  std::shared_ptr<BrindorHttpOverrides> overrides;
  {
    std::lock_guard lock(installedMutex());
    overrides = installed();
  }
  if (overrides) return overrides->queryProxy(query);
  return QNetworkProxyFactory::proxyForQuery(query);
}

}  // namespace app::http
