#pragma once

// Stand-ins for the app's outside requests: each call waits until the test
// completes it, and a cancelled token completes it as the real one does.

#include <QFuture>

#include <vector>

#include "app/common/api_service.h"
#include "app/common/future.h"
#include "app/common/request.h"

namespace app::testing {

class FakeRequest final : public common::Request {
 public:
  using IpResult = models::Result<models::IpInfo>;
  struct Call {
    common::CancelToken token;
    common::Completer<IpResult> done;
  };

  QFuture<IpResult> checkIp(common::CancelToken token) override {
    Call call{token, {}};
    token.onCancel([done = call.done]() mutable { done.complete(IpResult::error("cancelled")); });
    calls.push_back(call);
    return call.done.future();
  }
  /// Completes the latest call with an address, or with no result when none is given.
  void answer(std::optional<models::IpInfo> info) {
    Call& c = calls.back();
    c.done.complete(IpResult::success(std::move(info)));
    c.token.cancel();
  }

  std::vector<Call> calls;
};

/// The panel client: answers from what the test set.
class FakeApiService final : public common::ApiService {
 public:
  QFuture<models::Result<models::UserInfo>> fetchUserInfo() override {
    ++userInfoCalls;
    return QtFuture::makeReadyFuture(userInfo);
  }
  QFuture<models::Result<models::SubscribeInfo>> fetchSubscribeInfo() override {
    ++subscribeInfoCalls;
    return QtFuture::makeReadyFuture(subscribeInfo);
  }

  models::Result<models::UserInfo> userInfo = models::Result<models::UserInfo>::error("not signed in");
  models::Result<models::SubscribeInfo> subscribeInfo = models::Result<models::SubscribeInfo>::error("not signed in");
  int userInfoCalls = 0;
  int subscribeInfoCalls = 0;
};

}  // namespace app::testing
