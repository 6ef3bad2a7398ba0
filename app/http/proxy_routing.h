#pragma once

// The process-wide routing of the app's own HTTP traffic: while the proxy
// runs, every request goes through the engine's mixed port, except requests
// to the literal address 127.0.0.1 (the engine's own control and the app's
// local services). Installed once at start-up, before any client is made.

#include <QNetworkProxyFactory>

#include <functional>
#include <optional>
#include <string>

class QUrl;

namespace app::http {

class BrindorHttpOverrides final : public QNetworkProxyFactory {
 public:
  /// The mixed port while the proxy runs, none while it does not.
  using ProxyPort = std::function<std::optional<int>()>;
  /// Receives each decision's log line.
  using Log = std::function<void(const std::string& line)>;

  BrindorHttpOverrides(ProxyPort proxyPort, Log log) : proxyPort_(std::move(proxyPort)), log_(std::move(log)) {}

  /// "DIRECT", or "PROXY localhost:<mixed port>" while the proxy runs; logs
  /// "find <scheme://host:port> proxy:<running>".
  std::string handleFindProxy(const QUrl& url) const;

  /// URL requests follow `handleFindProxy`; plain sockets and servers go direct.
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

 private:
  ProxyPort proxyPort_;
  Log log_;
};

/// Makes `BrindorHttpOverrides` decide for every `HttpClient` (made before
/// or after) and for every other network access manager of the process (as
/// the application's proxy factory). Replaces an earlier installation.
void installHttpOverrides(BrindorHttpOverrides::ProxyPort proxyPort, BrindorHttpOverrides::Log log);
/// Back to the platform's own proxy settings (tests).
void uninstallHttpOverrides();

/// The proxy factory of each `HttpClient`: the installed overrides, else the
/// platform's settings. Qt's process-wide lookup sends "localhost" and
/// loopback addresses direct before any factory is asked, which would keep
/// "localhost" off the engine; a factory of the access manager is asked for
/// every request.
class ClientProxyFactory final : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
};

}  // namespace app::http
