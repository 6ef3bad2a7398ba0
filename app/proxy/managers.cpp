/*
 * Turns state changes into jobs on a single worker thread, so that slow settings commands do not
 * block the caller. update() compares with last_ and posts; the job then calls the platform or DNS
 * object on the worker. The exit steps post kept jobs and report through a future.
 */
#include "app/proxy/managers.h"


#include "app/common/future.h"
#include "app/common/print.h"
#include "app/proxy/gnome_proxy.h"

namespace app::proxy {

LatestWorker::LatestWorker() {
  pool_.setMaxThreadCount(1);
  // The one thread never expires while idle.
  pool_.setExpiryTimeout(-1);
}

LatestWorker::~LatestWorker() { pool_.waitForDone(); }

void LatestWorker::post(std::function<void()> job, bool keep) {
  // With job 1 running and 2 and 3 posted, 2 finds the counter at 3 and is skipped, then 3 runs. A
  // kept post raises the counter too, so it displaces older waiting jobs.
  const std::uint64_t id = ++*latest_;
  pool_.start([latest = latest_, id, keep, job = std::move(job)] {
    if (keep || latest->load() == id) job();
  });
}

bool LatestWorker::wait(int msecs) { return pool_.waitForDone(msecs); }

ProxyManager::ProxyManager(ProxyPlatform& proxy, common::Computed<models::ProxyState>* state, QObject* parent,
                           std::function<void()> turnOff)
    : QObject(parent), proxy_(proxy), turnOff_(std::move(turnOff)) {
  if (!state) return;
  connect(state, &common::StateNode::changed, this, [this, state] { update(state->value()); });
  update(state->value());
}

void ProxyManager::update(const models::ProxyState& state) {
  if (last_ && *last_ == state) return;
  last_ = state;
  port_ = state.port;
  worker_.post([this, state] {
    if (!(state.isStart && state.systemProxy)) {
      proxy_.stopProxy(state.port);
    } else if (proxy_.supported()) {
      proxy_.startProxy(state.port, state.bassDomain);
    } else {
      if (!noticed_.exchange(true)) common::commonPrint().log(kNoSystemProxyNotice, enums::LogLevel::warning);
      // The job is on the worker, so the callback is passed to this object's thread.
      if (turnOff_) QMetaObject::invokeMethod(this, [this] { turnOff_(); });
    }
  });
}

QFuture<bool> ProxyManager::stopNow(std::int64_t port) {
  // Makes a later update() with the same running state count as a change.
  if (last_) last_->isStart = false;
  common::Completer<bool> done;
  worker_.post([this, port, done]() mutable { done.complete(proxy_.stopProxy(port).value_or(false)); }, true);
  return done.future();
}

DnsManager::DnsManager(SystemDns& dns, common::Computed<models::VM2<bool, bool>>* state, QObject* parent)
    : QObject(parent), dns_(dns) {
  // One job, so a change posted at once cannot drop the restore of a list a crash left behind.
  const bool add = state && state->value().a && state->value().b;
  worker_.post([this, add] {
    dns_.updateDns(true);
    if (add) dns_.updateDns(false);
  });
  if (!state) return;
  // Set without posting, as the job above already covers this value.
  last_ = state->value();
  connect(state, &common::StateNode::changed, this, [this, state] { update(state->value()); });
}

void DnsManager::update(const models::VM2<bool, bool>& state) {
  if (last_ && *last_ == state) return;
  last_ = state;
  const bool add = state.a && state.b;
  worker_.post([this, add] { dns_.updateDns(!add); });
}

QFuture<bool> DnsManager::restoreNow() {
  common::Completer<bool> done;
  worker_.post([this, done]() mutable { done.complete(dns_.updateDns(true)); }, true);
  return done.future();
}

}  // namespace app::proxy
