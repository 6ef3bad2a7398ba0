#pragma once

// The panel API client as the app's state calls it. The panel issue
// implements it; tests use the fake panel of app/testing.

#include <QFuture>

#include "app/models/common.h"
#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"

namespace app::common {

class ApiService {
 public:
  virtual ~ApiService() = default;
  /// GET "/user/info" with the stored token; an error with the panel's or the client's message.
  virtual QFuture<models::Result<models::UserInfo>> fetchUserInfo() = 0;
  /// GET "/user/getSubscribe" with the stored token; fails as `fetchUserInfo` does.
  virtual QFuture<models::Result<models::SubscribeInfo>> fetchSubscribeInfo() = 0;
};

}  // namespace app::common
