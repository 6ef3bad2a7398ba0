#pragma once

// `checkIp` over HTTP: every IP-information service is asked at once, and
// the first that answers 200 with a body its reader accepts gives the address.

#include <QUrl>

#include <chrono>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/common/request.h"

class QNetworkAccessManager;

namespace app::common {

/// One IP-information service: where to ask and how its reply reads.
struct IpService {
  using Reader = models::JsonResult<models::IpInfo> (*)(const nlohmann::ordered_json&);
  QUrl url;
  Reader reader = nullptr;
};

class HttpIpCheck final : public Request {
 public:
  static constexpr std::chrono::milliseconds kTimeout{10000};
  /// Replies above this size are not read.
  static constexpr qint64 kMaxBody = 64 * 1024;

  /// The services are a setting: tests point them at local servers.
  HttpIpCheck(QNetworkAccessManager& network, std::vector<IpService> services,
              std::chrono::milliseconds timeout = kTimeout);
  QFuture<models::Result<models::IpInfo>> checkIp(CancelToken token) override;

  /// The public services that the app asks by default.
  static std::vector<IpService> defaultServices();

 private:
  QNetworkAccessManager& network_;
  std::vector<IpService> services_;
  std::chrono::milliseconds timeout_;
};

}  // namespace app::common
