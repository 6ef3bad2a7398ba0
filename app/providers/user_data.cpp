/*
 * Keeps the account's records in two holders that exist once per process and signals on each
 * store, even when the new value equals the old one. A fetch always ends in such a store.
 */
#include "app/providers/user_data.h"

namespace app::providers {

void SubscribeInfoNotifier::setValue(std::optional<models::SubscribeInfo> v) {
  store(std::move(v));
  emit changed();
}

QFuture<void> SubscribeInfoNotifier::fetchSubscribeInfo() {
  if (api_ == nullptr) {
    setValue(std::nullopt);
    return QtFuture::makeReadyFuture();
  }
  // Overlapping fetches each store their own result: the last to complete wins.
  return api_->fetchSubscribeInfo().then(this, [this](QFuture<models::Result<models::SubscribeInfo>> f) {
    // Calling result() rethrows a failure of the request, and catching it here keeps the returned
    // future from failing.
    try {
      auto r = f.result();
      setValue(r.isSuccess() ? std::move(r.data) : std::nullopt);
    } catch (...) {
      setValue(std::nullopt);
    }
  });
}

void UserInfoNotifier::setValue(std::optional<models::UserInfo> v) {
  store(std::move(v));
  emit changed();
}

SubscribeInfoNotifier& subscribeInfoProvider() {
  // Never deleted, so it stays valid during shutdown.
  static auto* instance = new SubscribeInfoNotifier();
  return *instance;
}

UserInfoNotifier& userInfoProvider() {
  static auto* instance = new UserInfoNotifier();
  return *instance;
}

}  // namespace app::providers
