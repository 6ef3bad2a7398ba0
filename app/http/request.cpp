#include "app/http/request.h"

#include <QPointer>

#include <nlohmann/json.hpp>

#include "app/common/base/bounded_json.h"
#include "app/common/future.h"
#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/common/utils.h"

namespace app::http {

using models::IpInfo;
using IpResult = models::Result<IpInfo>;
using nlohmann::ordered_json;

namespace {

std::string versionText(std::string v) {
  std::erase(v, 'v');
  const auto b = v.find_first_not_of(" \t\r\n");
  const auto e = v.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

BaseOptions clientOptions(const RequestOptions& o) {
  BaseOptions b;
  b.connectTimeout = RequestOptions::kConnectTimeout;
  b.receiveTimeout = RequestOptions::kReceiveTimeout;
  b.extraCaCertificates = o.extraCaCertificates;
  return b;
}

}  // namespace

std::optional<ordered_json> updateNotice(const UpdateManifest& manifest, const std::string& appVersion) {
  const auto order = common::utils().compareVersions(versionText(manifest.version), versionText(appVersion));
  if (!order || *order <= 0) return std::nullopt;
  ordered_json notice;
  notice["tag_name"] = manifest.version;
  notice["name"] = manifest.version;
  notice["body"] = manifest.body;
  notice["html_url"] = manifest.downloadUrl.value_or("");
  notice["download_url"] = manifest.downloadUrl ? ordered_json(*manifest.downloadUrl) : ordered_json();
  notice["version"] = manifest.version;
  // The dialog's platform label follows the same decision as the link.
  notice["processor"] = manifest.processor;
  return notice;
}

std::vector<IpService> RequestOptions::defaultIpServices() {
  return {
      {QUrl("https://ipwho.is/"), &IpInfo::fromIpCountryCodeJson},
      {QUrl("https://api.myip.com/"), &IpInfo::fromIpCcJson},
      {QUrl("https://ipapi.co/json"), &IpInfo::fromIpCountryCodeJson},
      {QUrl("https://api.iplocation.net/json"), &IpInfo::fromIpCcJson},
      {QUrl("http://ip-api.com/json"), &IpInfo::fromQueryCountryCodeJson},
      {QUrl("https://api.ip.sb/geoip"), &IpInfo::fromIpCountryCodeJson},
      {QUrl("https://ipinfo.io/json"), &IpInfo::fromIpCountryJson},
  };
}

Request::Request(RequestOptions options) : options_(std::move(options)) {
  BaseOptions ip = clientOptions(options_);
  ip.headers = {{"User-Agent", QByteArray::fromStdString(options_.ipCheckUserAgent)}};
  ip.maxBody = RequestOptions::kIpReplyBound;
  ipClient_ = std::make_unique<HttpClient>(ip, options_.scheduler);
  downloadClient_ = std::make_unique<HttpClient>(clientOptions(options_), options_.scheduler);
}

Request::~Request() = default;

QFuture<HttpResult> Request::getFileResponseForUrl(const std::string& url) {
  HttpRequest r;
  r.url = QUrl(QString::fromStdString(url), QUrl::StrictMode);
  const std::string ua = options_.downloadUserAgent ? options_.downloadUserAgent() : std::string();
  if (!ua.empty()) r.headers.push_back({"User-Agent", QByteArray::fromStdString(ua)});
  return downloadClient_->send(std::move(r));
}

QFuture<IpResult> Request::checkIp(common::CancelToken token) {
  struct Run {
    common::Completer<IpResult> done;
    std::size_t failures = 0;
    std::vector<common::Scheduler::TimerId> timers;
  };
  auto run = std::make_shared<Run>();
  QFuture<IpResult> future = run->done.future();
  common::Scheduler& scheduler = options_.scheduler ? *options_.scheduler : common::appScheduler();
  const std::size_t services = options_.ipServices.size();
  if (services == 0) {
    run->done.complete(IpResult::success());
    token.cancel();
    return future;
  }
  auto settle = [run, token, &scheduler](IpResult r) {
    if (!run->done.complete(std::move(r))) return;
    for (auto id : run->timers) scheduler.cancel(id);
    token.cancel();  // stops the requests still running
  };
  // The caller's cancel decides the outcome; a request's own bound is a failure like any other.
  token.onCancel([settle] { settle(IpResult::error("cancelled")); });
  if (token.isCancelled()) return future;

  for (const IpService& service : options_.ipServices) {
    common::CancelToken own;
    token.onCancel([own] { own.cancel(); });
    run->timers.push_back(scheduler.start(options_.ipCheckBound, [own] { own.cancel(); }));
    HttpRequest r;
    r.url = service.url;
    r.headers = {{"Accept", "application/json"}};
    r.cancel = own;
    ipClient_->send(std::move(r)).then(ipClient_.get(), [run, settle, services, reader = service.reader](
                                                            const HttpResult& reply) {
      if (run->done.isCompleted()) return;
      std::optional<IpInfo> info;
      if (reply && reply->status == 200 && !reply->body.isEmpty()) {
        const QByteArray& body = reply->body;
        auto json = common::parseOrderedJson(std::string_view(body.constData(), body.size()));
        if (json.is_object()) {
          if (auto parsed = reader(json)) info = std::move(*parsed);
        }
      }
      if (info) {
        settle(IpResult::success(std::move(info)));
      } else if (++run->failures == services) {
        settle(IpResult::success());
      }
    });
  }
  return future;
}

QFuture<std::optional<ordered_json>> Request::checkForUpdate() {
  if (!options_.fetchUpdate) return QtFuture::makeReadyFuture(std::optional<ordered_json>());
  QFuture<std::optional<UpdateManifest>> fetched;
  try {
    fetched = options_.fetchUpdate();
  } catch (...) {
    return QtFuture::makeReadyFuture(std::optional<ordered_json>());
  }
  const std::string appVersion = options_.appVersion;
  return fetched
      .then([appVersion](const std::optional<UpdateManifest>& m) -> std::optional<ordered_json> {
        if (!m) return std::nullopt;
        return updateNotice(*m, appVersion);
      })
      // A cancelled check (its request dropped at exit) gives no notice; it
      // is handled before onFailed, which cannot take a cancelled future.
      .onCanceled([] { return std::optional<ordered_json>(); })
      .onFailed([] { return std::optional<ordered_json>(); });
}

void Request::dispose() {
  if (disposed_) return;
  try {
    ipClient_->close();
    downloadClient_->close();
    disposed_ = true;
    common::commonPrint().log("Request 资源已清理");
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("Request 清理时出错: ") + e.what());
  }
}

namespace {
std::unique_ptr<Request>& instance() {
  static std::unique_ptr<Request> r;
  return r;
}
}  // namespace

void configureRequest(RequestOptions options) { instance() = std::make_unique<Request>(std::move(options)); }

Request& request() {
  if (!instance()) configureRequest({});
  return *instance();
}

}  // namespace app::http
