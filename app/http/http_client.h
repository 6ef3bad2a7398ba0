#pragma once

// The app's one HTTP client: QNetworkAccessManager wrapped with base options,
// connect and receive time-outs on timers of the app's scheduler, interceptors,
// re-send retries, status rules, a redirect bound and cancel tokens.
//
// Use:
//   http::BaseOptions o;
//   o.baseUrl = QUrl("https://panel.example/api/v1/");
//   o.connectTimeout = 15s;
//   o.receiveTimeout = 20s;
//   o.headers = {{"User-Agent", "..."}};
//   o.retry = {{1s, 2s, 3s}, http::retryOnConnectionErrors};
//   http::HttpClient client(o);
//   client.addInterceptor({.onRequest = ...});
//   client.send({.path = "user/info"}).then(ctx, [](const http::HttpResult& r) { ... });
//
// Every call completes exactly once on the thread that owns the client, with
// a response or an `HttpError`; none throws. Requests follow the process-wide
// proxy factory (see proxy_routing.h) unless `BaseOptions::proxy` is given.

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/common/cancel_token.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace app::common {
class Scheduler;
}

namespace app::http {

using std::chrono::milliseconds;

/// Header name and value pairs in the order they are sent or were received.
using Headers = QList<std::pair<QByteArray, QByteArray>>;

/// Every value of a header, names compared without case.
QList<QByteArray> headerValues(const Headers& headers, QByteArrayView name);

/// One request as interceptors see it. `url` may be relative to the base URL.
struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  Headers headers;  // after the base headers; a same-named header replaces the base one
  QByteArray body;
  /// Overrides of the base time-outs for this request; zero means none.
  std::optional<milliseconds> connectTimeout;
  std::optional<milliseconds> receiveTimeout;
  /// The largest reply this request takes (bytes), in place of the base bound.
  std::optional<qint64> maxBody;
  /// Cancelling it ends the request with `HttpError::cancelled`.
  std::optional<common::CancelToken> cancel;
  /// Which send this is: 0 first, then 1, 2, ... for each re-send of the retry policy.
  int attempt = 0;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  QByteArray body;
  QUrl url;  // after redirects
  HttpRequest request;

  QList<QByteArray> header(QByteArrayView name) const { return headerValues(headers, name); }
};

struct HttpError {
  enum class Kind {
    connectTimeout,   // no connection within the connect time-out
    receiveTimeout,   // the reply went silent for the receive time-out
    badStatus,        // a status the status rule refuses; `response` holds the reply
    cancelled,        // the cancel token fired, or the client was closed
    tooManyRedirects,
    badCertificate,
    connection,       // refused, reset, host not found, proxy failures
    other,
  };
  Kind kind = Kind::other;
  std::string message;  // names the request by scheme, host and port only
  std::optional<HttpResponse> response;
  HttpRequest request;
  /// True when the request surely never reached the server (refused, host
  /// not found, no connection within the connect time-out): safe to re-send
  /// even when it is not a GET.
  bool neverSent = false;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

/// Re-sends of a failed request: one per entry of `delays`, each after its
/// delay, while `retryIf` holds for the failure.
struct RetryPolicy {
  std::vector<milliseconds> delays;
  std::function<bool(const HttpError&)> retryIf;
};

/// True for time-outs and connection errors; false for statuses, cancels and certificates.
bool retryOnConnectionErrors(const HttpError& error);

/// A hook around every call, in the order added. Each part is optional:
/// - `onRequest` may change the request, or end the call at once with a result;
/// - `onResponse` sees every accepted response and may turn it into an error
///   or another response;
/// - `onError` sees every failure (after the retries) and may recover, for
///   example by sending again through the client.
/// Each returns a future, so a hook may wait (for a token, a re-send, ...).
struct Interceptor {
  using RequestStep = std::variant<HttpRequest, HttpResult>;
  std::function<QFuture<RequestStep>(HttpRequest)> onRequest{};
  std::function<QFuture<HttpResult>(HttpResponse)> onResponse{};
  std::function<QFuture<HttpResult>(HttpError)> onError{};
};

struct BaseOptions {
  QUrl baseUrl;                    // relative request URLs resolve against it
  milliseconds connectTimeout{0};  // from the start until the request is on the wire; 0: none
  milliseconds receiveTimeout{0};  // longest silence of the reply once sent; 0: none
  Headers headers;
  /// Which statuses count as a response; the rest fail with `badStatus`. Default 200 to 299.
  std::function<bool(int status)> validateStatus;
  int maxRedirects = 3;
  RetryPolicy retry;
  /// Replies larger than this fail (bytes); 0 means no bound.
  qint64 maxBody = 64 * 1024 * 1024;
  /// Trusted in addition to the system store (tests use their own authority).
  QList<QSslCertificate> extraCaCertificates;
  /// A fixed proxy for this client; none follows the process-wide proxy factory.
  std::optional<QNetworkProxy> proxy;
};

class HttpClient final : public QObject {
  Q_OBJECT

 public:
  /// Timers run on `scheduler` (the app's event-loop scheduler when none).
  explicit HttpClient(BaseOptions options, common::Scheduler* scheduler = nullptr, QObject* parent = nullptr);
  ~HttpClient() override;

  const BaseOptions& options() const { return options_; }
  void setOptions(BaseOptions options) { options_ = std::move(options); }
  void addInterceptor(Interceptor interceptor) { interceptors_.push_back(std::move(interceptor)); }

  /// Runs the request interceptors, sends (with the retries), then the
  /// response or error interceptors. Never fails its future.
  QFuture<HttpResult> send(HttpRequest request);
  QFuture<HttpResult> get(const QUrl& url, std::optional<common::CancelToken> cancel = std::nullopt);
  /// Sends once, past interceptors and retries: what an `onError` hook calls to re-send.
  QFuture<HttpResult> sendOnce(HttpRequest request);

  /// Aborts every request in flight (they fail as cancelled) and refuses new
  /// ones. A second call does nothing.
  void close();
  bool isClosed() const { return closed_; }

  /// The URL of `request` resolved against the base URL.
  QUrl resolve(const QUrl& url) const;

 private:
  struct Call;
  QFuture<HttpResult> sendWithRetries(HttpRequest request);
  QFuture<HttpResult> runRequestHooks(HttpRequest request, std::size_t index);
  QFuture<HttpResult> runResultHooks(HttpResult result, std::size_t index);
  void finish(const std::shared_ptr<Call>& call, HttpResult result);

  BaseOptions options_;
  common::Scheduler* scheduler_;
  QNetworkAccessManager* network_;
  std::vector<Interceptor> interceptors_;
  std::vector<std::weak_ptr<Call>> calls_;
  bool closed_ = false;
};

/// The user agent of the panel, configuration, update and address-check
/// requests: "Mozilla/5.0 (Qt <version>) Marvetta".
std::string panelUserAgent();

/// "scheme://host:port" of a URL, the form every log line and error text uses
/// (subscription and provider URLs carry tokens in their paths and queries).
std::string safeUrlText(const QUrl& url);

}  // namespace app::http
