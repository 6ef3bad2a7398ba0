#pragma once

// The app's HTTP requests to outside services that the state uses.

#include <QFuture>

#include "app/common/cancel_token.h"
#include "app/models/common.h"

namespace app::common {

class Request {
 public:
  virtual ~Request() = default;
  /// Asks every IP-information service at once: a success with the address of
  /// the first that answers, an error "cancelled" when `token` was cancelled
  /// first, a success without data when every service failed. Never fails
  /// itself, and cancels `token` when it completes.
  virtual QFuture<models::Result<models::IpInfo>> checkIp(CancelToken token) = 0;
};

}  // namespace app::common
