#pragma once
// The UDP NAT table: one entry per client address, holding the session's
// sender and the local sockets an inbound keeps per reply source; and the
// write-back proxy that always answers through the latest packet's path.

#include <memory>
#include <string>
#include <string_view>

#include "common/xsync/map.h"
#include "constant/tunnel.h"

namespace zentra::component::nat {

class Table final : public constant::NatTable {
 public:
  bool AddForLocalConn(std::string_view key, std::string_view remote_key, LocalConnPtr conn) override;
  void Delete(std::string_view key) override;
  void DeleteForLocalConn(std::string_view key, std::string_view remote_key) override;
  void DeleteLockForLocalConn(std::string_view key, std::string_view remote_key) override;
  LocalConnPtr GetForLocalConn(std::string_view key, std::string_view remote_key) const override;
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      std::string_view key, const std::function<constant::PacketSenderPtr()>& maker) override;
  std::pair<LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(std::string_view key,
                                                                std::string_view remote_key) override;
  void RangeForLocalConn(std::string_view key,
                         const std::function<bool(std::string_view, const LocalConnPtr&)>& visit) override;
  /// The number of sessions.
  std::size_t Size() const { return entries_.Size(); }
  /// Whether the session of the client address `key` is open.
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  /// The sender of the session of `key`, or null.
  constant::PacketSenderPtr Sender(std::string_view key) const {
    auto e = Find(key);
    return e ? e->PacketSender : nullptr;
  }
  /// Removes the entry of `key` while it is the session of `sender`: a
  /// session that ends leaves a newer one of the same client alone.
  void DeleteSession(std::string_view key, const constant::PacketSenderPtr& sender) {
    entries_.DeleteIf(std::string(key), [&](const EntryPtr& e) { return e->PacketSender == sender; });
  }

 private:
  struct Entry {
    constant::PacketSenderPtr PacketSender;
    common::xsync::Map<std::string, LocalConnPtr> LocalUDPConnMap;
    common::xsync::Map<std::string, LocalConnLockPtr> LocalLockMap;
  };
  using EntryPtr = std::shared_ptr<Entry>;
  EntryPtr Find(std::string_view key) const;

  common::xsync::Map<std::string, EntryPtr> entries_;
};

/// A write-back proxy pointing at `wb`.
constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackPtr wb);

}  // namespace zentra::component::nat
