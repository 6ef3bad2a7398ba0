#pragma once

// The app's HTTP requests outside the panel API: profile downloads, the
// public-address check and the update check, over two clients of their own.

#include <QFuture>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/common/request.h"
#include "app/http/http_client.h"

namespace app::http {

/// One IP-information service: where to ask and how its reply reads.
struct IpService {
  using Reader = models::JsonResult<models::IpInfo> (*)(const nlohmann::ordered_json&);
  QUrl url;
  Reader reader = nullptr;
};

/// What the update manifest says about the newest version for this machine.
struct UpdateManifest {
  std::string version;
  std::string body;
  std::optional<std::string> downloadUrl;
  /// The processor kind the download was picked for: "arm" or "amd".
  std::string processor = "amd";
  bool operator==(const UpdateManifest&) const = default;
};

/// The update notice for `manifest` when its version is newer than
/// `appVersion` (every lower-case "v" removed and both trimmed first): the
/// map {"tag_name", "name", "body", "html_url", "download_url", "version",
/// "processor"}; none when it is not newer or a version does not read.
std::optional<nlohmann::ordered_json> updateNotice(const UpdateManifest& manifest, const std::string& appVersion);

struct RequestOptions {
  static constexpr std::chrono::milliseconds kConnectTimeout{15000};
  static constexpr std::chrono::milliseconds kReceiveTimeout{20000};
  static constexpr std::chrono::milliseconds kIpCheckBound{10000};
  /// An address-check reply larger than this is a failure (bytes).
  static constexpr qint64 kIpReplyBound = 64 * 1024;

  std::vector<IpService> ipServices = defaultIpServices();
  /// The user agent of the IP checks (the panel client's).
  std::string ipCheckUserAgent;
  /// The user agent of each profile download, read at the time of the request.
  std::function<std::string()> downloadUserAgent;
  /// Fetches the update manifest; none when nothing could be fetched.
  std::function<QFuture<std::optional<UpdateManifest>>()> fetchUpdate;
  std::string appVersion;
  std::chrono::milliseconds ipCheckBound = kIpCheckBound;
  common::Scheduler* scheduler = nullptr;  // the app's event-loop scheduler when none
  QList<QSslCertificate> extraCaCertificates;

  /// The seven public services the app asks.
  static std::vector<IpService> defaultIpServices();
};

class Request final : public common::Request {
 public:
  explicit Request(RequestOptions options);
  ~Request() override;

  /// GET of a profile's URL through the download client (15 s connect, 20 s
  /// receive, statuses outside 200-299 fail): the reply with its headers and raw body.
  QFuture<HttpResult> getFileResponseForUrl(const std::string& url);
  /// Asks every IP-information service at once (each bounded by 10 s): the
  /// first valid answer, an error "cancelled" when `token` fires first, or a
  /// success without data once every service has failed. Cancels `token` when done.
  QFuture<models::Result<models::IpInfo>> checkIp(common::CancelToken token) override;
  /// The update notice for a newer version, or none; never fails.
  QFuture<std::optional<nlohmann::ordered_json>> checkForUpdate();
  /// Closes both clients once (requests in flight are aborted).
  void dispose();
  bool isDisposed() const { return disposed_; }

  HttpClient& ipClient() { return *ipClient_; }
  HttpClient& downloadClient() { return *downloadClient_; }

 private:
  RequestOptions options_;
  std::unique_ptr<HttpClient> ipClient_;
  std::unique_ptr<HttpClient> downloadClient_;
  bool disposed_ = false;
};

/// The process-wide requests; `configure` must run first (at start-up).
Request& request();
void configureRequest(RequestOptions options);

}  // namespace app::http
