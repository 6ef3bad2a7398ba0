/*
 * Sends HTTP requests through Qt's network manager and delivers each outcome, good or bad, as a
 * value in a future. A request passes the interceptors' request hooks in order, then the retry
 * loop, which makes one network attempt at a time, and the final result passes the response or
 * error hooks. Retries therefore repeat the network attempt but not the hooks. Each attempt shares
 * one Call between its timers, its cancel token and its reply, and the reply's finished signal is
 * where a started attempt is completed. After closing, new attempts are refused as cancelled.
 */
#include "app/http/http_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>

#include <algorithm>
#include <memory>

#include "app/common/future.h"
#include "app/common/scheduler.h"
#include "app/http/proxy_routing.h"

namespace app::http {
namespace {

using Kind = HttpError::Kind;

QFuture<HttpResult> ready(HttpResult r) { return QtFuture::makeReadyFuture(std::move(r)); }

HttpError makeError(Kind kind, const std::string& what, const HttpRequest& request, const QUrl& url) {
  return HttpError{kind, what + " (" + safeUrlText(url) + ")", std::nullopt, request};
}

// Sorts Qt's errors into the kinds that retry rules look at. Anything not listed, such as a
// refused insecure redirect, becomes other, which retryOnConnectionErrors does not repeat.
Kind kindOf(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::OperationCanceledError:
      return Kind::cancelled;
    case QNetworkReply::TooManyRedirectsError:
      return Kind::tooManyRedirects;
    case QNetworkReply::SslHandshakeFailedError:
      return Kind::badCertificate;
    case QNetworkReply::TimeoutError:
      return Kind::connectTimeout;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownProxyError:
      return Kind::connection;
    default:
      return Kind::other;
  }
}

const char* describe(Kind k) {
  switch (k) {
    case Kind::connectTimeout:
      return "connect timed out";
    case Kind::receiveTimeout:
      return "receive timed out";
    case Kind::badStatus:
      return "bad status";
    case Kind::cancelled:
      return "cancelled";
    case Kind::tooManyRedirects:
      return "too many redirects";
    case Kind::badCertificate:
      return "certificate not trusted";
    case Kind::connection:
      return "connection failed";
    case Kind::other:
      break;
  }
  return "request failed";
}

}  // namespace

// A header may occur several times, so all values are returned in their order; the list is empty
// when the name is absent.
QList<QByteArray> headerValues(const Headers& headers, QByteArrayView name) {
  QList<QByteArray> out;
  for (const auto& [k, v] : headers) {
    if (QByteArrayView(k).compare(name, Qt::CaseInsensitive) == 0) out.push_back(v);
  }
  return out;
}

bool retryOnConnectionErrors(const HttpError& error) {
  return error.kind == Kind::connectTimeout || error.kind == Kind::receiveTimeout || error.kind == Kind::connection;
}

// qVersion names the Qt library loaded at run time, which can differ from the one compiled
// against.
std::string panelUserAgent() { return std::string("Mozilla/5.0 (Qt ") + qVersion() + ") Marvetta"; }

// Keeps only scheme, host and port for error messages, since user info, path and query can hold
// credentials. The port is filled in as 443 for https and 80 for http, and left out for other
// schemes that name none.
std::string safeUrlText(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return url.scheme().toStdString() + "://";
  const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : url.scheme() == QLatin1String("http") ? 80 : -1;
  const int port = url.port(defaultPort);
  QString host = url.host(QUrl::FullyEncoded);
  // QUrl gives an IPv6 host without brackets; they keep its colons apart from the port, as in
  // [::1]:80.
  if (host.contains(':')) host = '[' + host + ']';
  std::string text = url.scheme().toStdString() + "://" + host.toStdString();
  if (port >= 0) text += ":" + std::to_string(port);
  return text;
}

/// One send in flight: its reply, its timers and its one completion.
struct HttpClient::Call {
  QPointer<QNetworkReply> reply;
  common::Completer<HttpResult> done;
  HttpRequest request;
  QUrl url;
  common::Scheduler* scheduler = nullptr;
  common::Scheduler::TimerId connectTimer = 0;
  common::Scheduler::TimerId receiveTimer = 0;
  std::optional<Kind> abortedAs;  // why we aborted the reply ourselves
  bool sent = false;

  void stopTimers() {
    if (connectTimer != 0) scheduler->cancel(connectTimer);
    if (receiveTimer != 0) scheduler->cancel(receiveTimer);
    connectTimer = receiveTimer = 0;
  }
  void abortAs(Kind kind) {
    // The first reason wins: a cancel that comes after a time-out does not change what is
    // reported.
    if (abortedAs || done.isCompleted()) return;
    // Set before the abort, because the abort can emit finished at once and that handler reads the
    // reason from here.
    abortedAs = kind;
    if (reply) reply->abort();
  }
};

HttpClient::HttpClient(BaseOptions options, common::Scheduler* scheduler, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      scheduler_(scheduler ? scheduler : &common::appScheduler()),
      network_(new QNetworkAccessManager(this)) {
  if (options_.proxy) {
    network_->setProxy(*options_.proxy);
  } else {
    network_->setProxyFactory(new ClientProxyFactory());  // the manager owns it
  }
}

HttpClient::~HttpClient() { close(); }

QUrl HttpClient::resolve(const QUrl& url) const {
  // Without a valid base the URL stays relative, and sendOnce then refuses it as invalid.
  if (url.isRelative() && options_.baseUrl.isValid()) return options_.baseUrl.resolved(url);
  return url;
}

void HttpClient::close() {
  if (closed_) return;
  // Set before the aborts, so a retry or new send they set off is refused instead of starting
  // another reply.
  closed_ = true;
  auto calls = std::move(calls_);
  for (auto& weak : calls) {
    if (auto call = weak.lock()) call->abortAs(Kind::cancelled);
  }
}

QFuture<HttpResult> HttpClient::get(const QUrl& url, std::optional<common::CancelToken> cancel) {
  HttpRequest r;
  r.url = url;
  r.cancel = std::move(cancel);
  return send(std::move(r));
}

QFuture<HttpResult> HttpClient::send(HttpRequest request) { return runRequestHooks(std::move(request), 0); }

// Runs the request hooks from index on, each seeing the request as the one before left it. Past
// the last hook the request is sent, and only there are the result hooks attached, so an answer
// given by a request hook, or an error from one that throws, reaches the caller without them.
QFuture<HttpResult> HttpClient::runRequestHooks(HttpRequest request, std::size_t index) {
  while (index < interceptors_.size() && !interceptors_[index].onRequest) ++index;
  if (index == interceptors_.size()) {
    return sendWithRetries(std::move(request))
        .then(this, [this](const HttpResult& r) { return runResultHooks(r, 0); })
        .unwrap();
  }
  QFuture<Interceptor::RequestStep> step;
  try {
    step = interceptors_[index].onRequest(request);
  } catch (const std::exception& e) {
    return ready(std::unexpected(makeError(Kind::other, e.what(), request, resolve(request.url))));
  }
  return step
      .then(this,
            [this, index](const Interceptor::RequestStep& s) {
              if (const auto* next = std::get_if<HttpRequest>(&s)) return runRequestHooks(*next, index + 1);
              return ready(std::get<HttpResult>(s));
            })
      .onFailed(this, [this, request](const std::exception& e) {
        return ready(std::unexpected(makeError(Kind::other, e.what(), request, resolve(request.url))));
      })
      .unwrap();
}

// Passes the result through the hooks from index on, choosing onResponse or onError by its state
// at each step. An error that one hook turns into a response is therefore seen by the later hooks
// as a response. A hook that throws ends the chain with an error of kind other.
QFuture<HttpResult> HttpClient::runResultHooks(HttpResult result, std::size_t index) {
  const auto has = [&](std::size_t i) {
    return result ? static_cast<bool>(interceptors_[i].onResponse) : static_cast<bool>(interceptors_[i].onError);
  };
  while (index < interceptors_.size() && !has(index)) ++index;
  if (index == interceptors_.size()) return ready(std::move(result));
  QFuture<HttpResult> next;
  // Copied out first, so that a failure reported later by the hook's future can still name its
  // request.
  const HttpRequest request = result ? result->request : result.error().request;
  try {
    next = result ? interceptors_[index].onResponse(*result) : interceptors_[index].onError(result.error());
  } catch (const std::exception& e) {
    return ready(std::unexpected(makeError(Kind::other, e.what(), request, resolve(request.url))));
  }
  return next.then(this, [this, index](const HttpResult& r) { return runResultHooks(r, index + 1); })
      .onFailed(this, [this, request](const std::exception& e) {
        return ready(std::unexpected(makeError(Kind::other, e.what(), request, resolve(request.url))));
      })
      .unwrap();
}

// Makes one attempt and, if the policy allows, schedules the next. With two delays and a request
// starting at attempt 0, failures wait delays[0], then delays[1], and the third failure is
// returned: three sends in all.
QFuture<HttpResult> HttpClient::sendWithRetries(HttpRequest request) {
  return sendOnce(request)
      .then(this,
            [this, request](const HttpResult& r) {
              const RetryPolicy& retry = options_.retry;
              const auto attempt = static_cast<std::size_t>(request.attempt);
              const bool cancelled = request.cancel && request.cancel->isCancelled();
              if (r || closed_ || cancelled || attempt >= retry.delays.size() || !retry.retryIf ||
                  !retry.retryIf(r.error())) {
                return ready(r);
              }
              common::Completer<HttpResult> done;
              HttpRequest again = request;
              again.attempt = request.attempt + 1;
              // The timer belongs to the scheduler and can fire after the client is gone. The
              // guard then completes the future as cancelled, so the caller is not left waiting.
              QPointer<HttpClient> self(this);
              scheduler_->start(retry.delays[attempt], [self, done, again]() mutable {
                if (!self) {
                  done.complete(std::unexpected(HttpError{Kind::cancelled, "cancelled", std::nullopt, again}));
                  return;
                }
                // A close or cancel during the delay is caught by the checks at the start of
                // sendOnce.
                self->sendWithRetries(again).then(self, [done](const HttpResult& r) mutable { done.complete(r); });
              });
              return done.future();
            })
      .unwrap();
}

void HttpClient::finish(const std::shared_ptr<Call>& call, HttpResult result) {
  // Timers stop before the completion, so none is left running for a call that is over.
  call->stopTimers();
  call->done.complete(std::move(result));
}

// Makes a single network attempt. Requests refused up front return a finished future and never
// reach the network manager; otherwise the future is completed by the finished handler below.
QFuture<HttpResult> HttpClient::sendOnce(HttpRequest request) {
  const QUrl url = resolve(request.url);
  if (closed_) return ready(std::unexpected(makeError(Kind::cancelled, "the client is closed", request, url)));
  if (!url.isValid() || url.isRelative()) {
    return ready(std::unexpected(makeError(Kind::other, "invalid URL", request, url)));
  }
  // Addresses from outside (the remote configuration above all) name what is
  // fetched: only the web is, never a local file or another scheme.
  if (const QString scheme = url.scheme().toLower(); scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    return ready(std::unexpected(makeError(Kind::other, "not a web address", request, url)));
  }
  if (request.cancel && request.cancel->isCancelled()) {
    return ready(std::unexpected(makeError(Kind::cancelled, "cancelled", request, url)));
  }

  QNetworkRequest qr(url);
  for (const auto& [k, v] : options_.headers) qr.setRawHeader(k, v);
  // setRawHeader replaces an earlier value of the same name, so the request's headers must come
  // after the client's defaults to override them.
  for (const auto& [k, v] : request.headers) qr.setRawHeader(k, v);
  // Redirects from https to http are not followed; they end in an error handled with the failures
  // below.
  qr.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  qr.setMaximumRedirectsAllowed(options_.maxRedirects);
  qr.setTransferTimeout(0);  // the client's own timers bound the call
  if (!options_.extraCaCertificates.isEmpty()) {
    // Starts from the default configuration, so the extra certificates add to the usual ones and
    // do not replace them.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(options_.extraCaCertificates);
    qr.setSslConfiguration(tls);
  }

  auto call = std::make_shared<Call>();
  call->request = request;
  call->url = url;
  call->scheduler = scheduler_;
  QFuture<HttpResult> future = call->done.future();
  // The list holds weak pointers, and finished calls are dropped from it here so that it does not
  // grow with every send.
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(), [](const auto& w) { return w.expired(); }), calls_.end());
  calls_.push_back(call);

  // The standard verbs take their own calls: only those tell when the request is out.
  QNetworkReply* reply = nullptr;
  const QByteArray& verb = request.method;
  // A GET or DELETE with a body falls through to sendCustomRequest, because the calls used for
  // them here carry none.
  if (verb == "GET" && request.body.isEmpty()) {
    reply = network_->get(qr);
  } else if (verb == "POST") {
    reply = network_->post(qr, request.body);
  } else if (verb == "PUT") {
    reply = network_->put(qr, request.body);
  } else if (verb == "DELETE" && request.body.isEmpty()) {
    reply = network_->deleteResource(qr);
  } else if (verb == "HEAD") {
    reply = network_->head(qr);
  } else {
    reply = network_->sendCustomRequest(qr, verb, request.body);
  }
  call->reply = reply;
  std::weak_ptr<Call> weak = call;

  const milliseconds connectLimit = request.connectTimeout.value_or(options_.connectTimeout);
  const milliseconds receiveLimit = request.receiveTimeout.value_or(options_.receiveTimeout);
  // A limit of zero or less means no timer.
  if (connectLimit.count() > 0) {
    call->connectTimer = scheduler_->start(connectLimit, [weak] {
      if (auto c = weak.lock()) {
        // The timer has fired, so its id is cleared and stopTimers will not cancel it again.
        c->connectTimer = 0;
        c->abortAs(Kind::connectTimeout);
      }
    });
  }
  // Once the request is out, the receive time-out bounds every silence of the reply.
  auto heard = [weak, receiveLimit] {
    auto c = weak.lock();
    // Signals that arrive after an abort or completion must not start a new timer.
    if (!c || c->done.isCompleted() || c->abortedAs) return;
    if (c->connectTimer != 0) c->scheduler->cancel(c->connectTimer);
    c->connectTimer = 0;
    c->sent = true;
    if (receiveLimit.count() <= 0) return;
    if (c->receiveTimer != 0) c->scheduler->cancel(c->receiveTimer);
    // Restarted at each sign of life: with a limit of 10 s, a body that takes a minute but sends
    // something every 5 s goes through.
    c->receiveTimer = c->scheduler->start(receiveLimit, [weak] {
      if (auto c = weak.lock()) {
        c->receiveTimer = 0;
        c->abortAs(Kind::receiveTimeout);
      }
    });
  };
  connect(reply, &QNetworkReply::requestSent, reply, heard);
  connect(reply, &QNetworkReply::metaDataChanged, reply, heard);
  const qint64 maxBody = request.maxBody.value_or(options_.maxBody);
  connect(reply, &QNetworkReply::downloadProgress, reply, [weak, heard, maxBody](qint64 received, qint64) {
    heard();
    // Checked while data arrives, so an oversized body is cut off midway. A body of exactly
    // maxBody bytes passes, and a limit of zero or less turns the check off. No other abort uses
    // kind other, which is how the finished handler knows to report the size.
    if (auto c = weak.lock(); c && maxBody > 0 && received > maxBody) c->abortAs(Kind::other);
  });
  if (request.cancel) {
    request.cancel->onCancel([weak] {
      if (auto c = weak.lock()) c->abortAs(Kind::cancelled);
    });
  }

  // This handler holds the only lasting strong reference to the call; the timers, the token and
  // the list hold weak ones. Deleting the reply drops the connection and with it the call.
  connect(reply, &QNetworkReply::finished, this, [this, call, reply] {
    reply->deleteLater();
    if (call->done.isCompleted()) return;
    const QUrl at = call->url;
    // Tested before Qt's own error, since an aborted reply reports a cancelled operation even when
    // a time-out or the size limit was the reason.
    if (call->abortedAs) {
      const Kind k = *call->abortedAs;
      const std::string what = (k == Kind::other) ? "reply too large" : describe(k);
      HttpError e = makeError(k, what, call->request, at);
      // The connect time-out fires only before the request is out.
      e.neverSent = k == Kind::connectTimeout && !call->sent;
      finish(call, std::unexpected(std::move(e)));
      return;
    }
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // Without a status no response head arrived. The two redirect errors can carry a status, but
    // they are failures and must not reach the status rule.
    if (!statusAttr.isValid() || error == QNetworkReply::TooManyRedirectsError ||
        error == QNetworkReply::InsecureRedirectError) {
      const Kind k = kindOf(error);
      HttpError e = makeError(k, describe(k), call->request, at);
      // In these cases no connection to the server or the proxy was made, so the request cannot
      // have been acted on.
      e.neverSent = error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::HostNotFoundError ||
                    error == QNetworkReply::ProxyConnectionRefusedError || error == QNetworkReply::ProxyNotFoundError;
      finish(call, std::unexpected(std::move(e)));
      return;
    }
    HttpResponse response;
    response.status = statusAttr.toInt();
    for (const auto& [k, v] : reply->rawHeaderPairs()) response.headers.push_back({k, v});
    response.body = reply->readAll();
    // After redirects this is the final address, while errors name the one first requested.
    response.url = reply->url();
    response.request = call->request;
    const auto& rule = options_.validateStatus;
    const bool accepted = rule ? rule(response.status) : (response.status >= 200 && response.status < 300);
    if (!accepted) {
      HttpError e = makeError(Kind::badStatus, "status " + std::to_string(response.status), call->request, at);
      // The whole response goes along with the error, so a caller can still read the body of, say,
      // a 404.
      e.response = std::move(response);
      finish(call, std::unexpected(std::move(e)));
      return;
    }
    // Qt's codes below ContentAccessDenied are network and proxy failures. Those from it upward
    // mirror the HTTP status, which the rule above has already accepted.
    if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) {
      // The reply broke off after its head (reset, closed): not a whole response.
      const Kind k = kindOf(error);
      finish(call, std::unexpected(makeError(k, describe(k), call->request, at)));
      return;
    }
    finish(call, std::move(response));
  });
  return future;
}

}  // namespace app::http
