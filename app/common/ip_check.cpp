/*
 * Sends one GET to each configured service and folds the replies into a single result. The reply
 * handlers and the cancel callback share one `Run`, which holds the completer, the replies and a
 * countdown. The first usable reply completes the run and then cancels the token, which aborts the
 * requests left over. If no reply is usable, the last one completes the run with a success that
 * carries no address.
 */
#include "app/common/ip_check.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <nlohmann/json.hpp>

#include <memory>

#include "app/common/future.h"

namespace app::common {

using models::IpInfo;
using IpResult = models::Result<IpInfo>;

HttpIpCheck::HttpIpCheck(QNetworkAccessManager& network, std::vector<IpService> services,
                         std::chrono::milliseconds timeout)
    : network_(network), services_(std::move(services)), timeout_(timeout) {}

std::vector<IpService> HttpIpCheck::defaultServices() {
  return {
      {QUrl("https://ipwho.is/"), &IpInfo::fromIpCountryCodeJson},
      {QUrl("https://api.myip.com/"), &IpInfo::fromIpCcJson},
      {QUrl("https://ipapi.co/json/"), &IpInfo::fromIpCountryCodeJson},
      {QUrl("http://ip-api.com/json"), &IpInfo::fromQueryCountryCodeJson},
      {QUrl("https://api.ip.sb/geoip"), &IpInfo::fromIpCountryCodeJson},
      {QUrl("https://api.country.is/"), &IpInfo::fromIpCountryJson},
  };
}

QFuture<IpResult> HttpIpCheck::checkIp(CancelToken token) {
  struct Run {
    Completer<IpResult> done;
    // Each reply schedules its own deletion when it finishes; the guarded pointers then turn null
    // and the cancel callback skips them.
    std::vector<QPointer<QNetworkReply>> replies;
    std::size_t pending = 0;
  };
  auto run = std::make_shared<Run>();
  QFuture<IpResult> future = run->done.future();
  // With no request there would be no handler to complete the run.
  if (services_.empty()) {
    run->done.complete(IpResult::success());
    return future;
  }
  // Cancelling ends every request still running; before a success it completes the check as cancelled.
  token.onCancel([run] {
    // Completing comes before the aborts: an abort makes the reply emit `finished`, and its
    // handler must find the run completed and return.
    run->done.complete(IpResult::error("cancelled"));
    for (auto& r : run->replies) {
      if (r) r->abort();
    }
  });
  if (token.isCancelled()) return future;
  // Set to the full number before the first request, so the countdown cannot reach zero while
  // services are still to be asked.
  run->pending = services_.size();
  for (const IpService& service : services_) {
    QNetworkRequest request(service.url);
    request.setTransferTimeout(static_cast<int>(timeout_.count()));
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = network_.get(request);
    run->replies.emplace_back(reply);
    QObject::connect(reply, &QNetworkReply::finished, reply, [run, reply, token, reader = service.reader] {
      reply->deleteLater();
      if (run->done.isCompleted()) return;
      std::optional<IpInfo> info;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() == QNetworkReply::NoError && status == 200) {
        // One byte more than the limit is read to tell a body of exactly 65536 bytes, which is
        // accepted, from a longer one.
        const QByteArray body = reply->read(kMaxBody + 1);
        if (!body.isEmpty() && body.size() <= kMaxBody) {
          // Parsing without exceptions turns malformed text into a discarded value, which fails
          // the object test below.
          auto json = nlohmann::ordered_json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
          if (json.is_object()) {
            if (auto r = reader(json)) info = std::move(*r);
          }
        }
      }
      if (info) {
        // Must precede `cancel()`, whose callback would otherwise complete the run as cancelled.
        run->done.complete(IpResult::success(std::move(info)));
        token.cancel();
        return;
      }
      if (--run->pending == 0) {
        run->done.complete(IpResult::success());
        token.cancel();
      }
    });
  }
  return future;
}

}  // namespace app::common
