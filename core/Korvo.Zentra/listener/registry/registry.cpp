/*
 * Keeps two process-wide tables by kind keyword, one of inbound kinds and one of proxy workers,
 * both built on first use and never freed, so late lookups during exit still work.
 */
#include "listener/registry/registry.h"

#include <map>
#include <shared_mutex>

namespace zentra::listener::registry {

InboundKinds& Kinds() {
  static InboundKinds* kinds = new InboundKinds;
  return *kinds;
}

namespace {

struct Workers {
  std::shared_mutex mu;
  std::map<std::string, ProxyWorker, std::less<>> by_kind;
};
Workers& TheWorkers() {
  static Workers* w = new Workers;
  return *w;
}

}  // namespace

void RegisterProxyWorker(std::string keyword, ProxyWorker worker) {
  auto& w = TheWorkers();
  std::unique_lock lock(w.mu);
  w.by_kind.insert_or_assign(std::move(keyword), std::move(worker));
}

std::optional<ProxyWorker> ProxyWorkerOf(std::string_view keyword) {
  auto& w = TheWorkers();
  std::shared_lock lock(w.mu);
  auto it = w.by_kind.find(keyword);
  if (it == w.by_kind.end()) return std::nullopt;
  // Hands out a copy, so the worker can run after the lock is released.
  return it->second;
}

}  // namespace zentra::listener::registry
