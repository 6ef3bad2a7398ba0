#pragma once

// The managers that follow the app state and change the system settings:
// the system proxy follows the proxy state, the DNS servers follow the pair
// (running in real TUN mode, automatic system DNS). Settings commands run one
// at a time off the event loop; a change that comes while one runs waits for
// it, and changes that were superseded before their turn are dropped, so the
// system always ends in the state of the latest change.

#include <QFuture>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/reactive.h"
#include "app/models/selector.h"
#include "app/proxy/system_dns.h"
#include "app/proxy/system_proxy.h"

namespace app::proxy {

/// Runs jobs one after another on a thread of its own; a job still waiting
/// when a newer one is posted is dropped, unless it was posted to be kept.
class LatestWorker {
 public:
  LatestWorker();
  ~LatestWorker();
  void post(std::function<void()> job, bool keep = false);
  /// Waits until the posted jobs are done; false when `msecs` passed first.
  bool wait(int msecs);

 private:
  QThreadPool pool_;
  std::shared_ptr<std::atomic<std::uint64_t>> latest_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

class ProxyManager : public QObject {
  Q_OBJECT
 public:
  /// With `state`, follows it and applies its current value at once. When
  /// the system proxy is wanted where the desktop has no setting for it, the
  /// notice is logged once and `turnOff` runs on this object's thread.
  explicit ProxyManager(ProxyPlatform& proxy, common::Computed<models::ProxyState>* state = nullptr,
                        QObject* parent = nullptr, std::function<void()> turnOff = nullptr);
  /// Applies `state` when it differs from the last one (always the first time).
  void update(const models::ProxyState& state);
  /// Clears the system proxy after the running change, on the worker (the
  /// exit step): true once cleared, false when a command failed.
  QFuture<bool> stopNow(std::int64_t port);
  /// Clears the system proxy at once on the calling thread, with the port of
  /// the last state (the exit step for an end the event loop cannot serve).
  std::optional<bool> stopHere() { return proxy_.stopProxy(port_.load()); }
  bool wait(int msecs) { return worker_.wait(msecs); }

 private:
  ProxyPlatform& proxy_;
  std::atomic<std::int64_t> port_{0};
  std::function<void()> turnOff_;
  std::atomic<bool> noticed_{false};
  std::optional<models::ProxyState> last_;
  LatestWorker worker_;
};

class DnsManager : public QObject {
  Q_OBJECT
 public:
  /// Restores a list a crashed run left behind, then, with `state`, follows it.
  explicit DnsManager(SystemDns& dns, common::Computed<models::VM2<bool, bool>>* state = nullptr,
                      QObject* parent = nullptr);
  /// Adds the resolver when both are true, else restores; only on a change.
  void update(const models::VM2<bool, bool>& state);
  /// Restores after the running change, on the worker (the exit step).
  QFuture<bool> restoreNow();
  bool wait(int msecs) { return worker_.wait(msecs); }

 private:
  SystemDns& dns_;
  std::optional<models::VM2<bool, bool>> last_;
  LatestWorker worker_;
};

}  // namespace app::proxy
