#pragma once

// The signed-in account's data as the panel last returned it. Not mirrored
// into the global state and not saved; the holders live for the whole run.

#include <QFuture>
#include <QObject>

#include <optional>

#include "app/common/api_service.h"
#include "app/models/subscribe_info.h"
#include "app/models/user_info.h"

namespace app::providers {

/// A value and the signal that tells of every new one.
template <class T>
class DataHolder {
 public:
  const std::optional<T>& value() const { return value_; }

 protected:
  void store(std::optional<T> v) { value_ = std::move(v); }

 private:
  std::optional<T> value_;
};

class SubscribeInfoNotifier final : public QObject, public DataHolder<models::SubscribeInfo> {
  Q_OBJECT

 public:
  explicit SubscribeInfoNotifier(common::ApiService* api = nullptr) : api_(api) {}
  void setApi(common::ApiService* api) { api_ = api; }

  /// Stores a new value (none: no data) and tells the listeners.
  void setValue(std::optional<models::SubscribeInfo> v);
  /// Asks the panel for the subscription and stores its data, or none when
  /// the call fails in any way; never fails itself.
  QFuture<void> fetchSubscribeInfo();
  void clearSubscribeInfo() { setValue(std::nullopt); }

 signals:
  void changed();

 private:
  common::ApiService* api_;
};

class UserInfoNotifier final : public QObject, public DataHolder<models::UserInfo> {
  Q_OBJECT

 public:
  void setValue(std::optional<models::UserInfo> v);
  void clearUserInfo() { setValue(std::nullopt); }

 signals:
  void changed();
};

/// The process-wide holders; their panel client is installed by the panel's start-up.
SubscribeInfoNotifier& subscribeInfoProvider();
UserInfoNotifier& userInfoProvider();

}  // namespace app::providers
