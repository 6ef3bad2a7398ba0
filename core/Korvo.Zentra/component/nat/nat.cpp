/*
 * Keeps UDP sessions under a client key, each entry holding one sender plus two maps keyed by
 * remote address text, one of connections and one of locks. `GetOrCreate` is what makes entries,
 * so it has to run before the methods for local connections, which otherwise find nothing and
 * return null, false or do nothing. Apart from the table, a small proxy forwards replies to a
 * target that can be swapped while it is in use.
 */
#include "component/nat/nat.h"

#include <atomic>

#include "common/coro/semaphore.h"

namespace zentra::component::nat {

// The caller shares ownership of the entry, so it stays usable even if `Delete` drops it from the
// map meanwhile.
Table::EntryPtr Table::Find(std::string_view key) const {
  auto e = entries_.Load(std::string(key));
  return e ? *e : nullptr;
}

bool Table::AddForLocalConn(std::string_view key, std::string_view remote_key, LocalConnPtr conn) {
  auto e = Find(key);
  if (!e) return false;
  return !e->LocalUDPConnMap.LoadOrStore(std::string(remote_key), std::move(conn)).second;
}

void Table::Delete(std::string_view key) { entries_.Delete(std::string(key)); }

void Table::DeleteForLocalConn(std::string_view key, std::string_view remote_key) {
  if (auto e = Find(key)) e->LocalUDPConnMap.Delete(std::string(remote_key));
}

void Table::DeleteLockForLocalConn(std::string_view key, std::string_view remote_key) {
  if (auto e = Find(key)) e->LocalLockMap.Delete(std::string(remote_key));
}

Table::LocalConnPtr Table::GetForLocalConn(std::string_view key, std::string_view remote_key) const {
  auto e = Find(key);
  if (!e) return nullptr;
  auto c = e->LocalUDPConnMap.Load(std::string(remote_key));
  return c ? *c : nullptr;
}

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(std::string_view key,
                                                             const std::function<constant::PacketSenderPtr()>& maker) {
  auto [e, loaded] = entries_.LoadOrStoreFn(std::string(key), [&] {
    auto entry = std::make_shared<Entry>();
    // `maker` runs inside the map's callback, and a null sender from it is stored like any other.
    entry->PacketSender = maker();
    return entry;
  });
  return {e->PacketSender, loaded};
}

std::pair<Table::LocalConnLockPtr, bool> Table::GetOrCreateLockForLocalConn(std::string_view key,
                                                                            std::string_view remote_key) {
  auto e = Find(key);
  // False also means that the lock was just made, so callers must test the pointer before the
  // flag.
  if (!e) return {nullptr, false};
  auto [lock, loaded] = e->LocalLockMap.LoadOrStoreFn(
      std::string(remote_key), [] { return std::make_shared<common::coro::Semaphore>(0); });
  return {lock, loaded};
}

void Table::RangeForLocalConn(std::string_view key,
                              const std::function<bool(std::string_view, const LocalConnPtr&)>& visit) {
  auto e = Find(key);
  if (!e) return;
  e->LocalUDPConnMap.Range([&](const std::string& k, const LocalConnPtr& c) { return visit(k, c); });
}

namespace {

class writeBackProxy final : public constant::WriteBackProxy {
 public:
  explicit writeBackProxy(constant::WriteBackPtr wb) : wb_(std::move(wb)) {}
  Task<Result<std::size_t>> WriteBackTo(std::span<const std::byte> data, const constant::net_addr& from) override {
    // Loaded once, so the test and the call use the same target even if `UpdateWriteBack` swaps it
    // while this write is suspended.
    auto wb = wb_.load();
    if (!wb) co_return Fail(Error("no write-back"));
    co_return co_await wb->WriteBackTo(data, from);
  }
  void UpdateWriteBack(constant::WriteBackPtr wb) override { wb_.store(std::move(wb)); }

 private:
  std::atomic<constant::WriteBackPtr> wb_;
};

}  // namespace

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace zentra::component::nat
