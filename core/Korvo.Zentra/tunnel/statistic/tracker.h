#pragma once
// Connection trackers: wrappers of the connections the tunnel relays that
// count their bytes into the manager, list themselves there while they live,
// and describe themselves as `TrackerInfo` records.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/coro/asio.h"
#include "common/net/contract/batch.h"
#include "constant/forward_conn.h"
#include "constant/metadata.h"
#include "tunnel/statistic/manager.h"

namespace zentra::constant {
class Rule;
}
namespace zentra::common::format {
class JsonWriter;
}

namespace zentra::tunnel::statistic {

/// What a tracker reports about its connection.
struct TrackerInfo {
  std::string UUID;
  constant::Metadata Metadata;
  std::atomic<std::int64_t> UploadTotal{0};
  std::atomic<std::int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  std::string Rule;
  std::string RulePayload;

  /// {"id","metadata","upload","download","start","chains","rule","rulePayload"}.
  nlohmann::ordered_json ToJson() const;
  /// The compact text of `ToJson`.
  std::string JsonText() const;
  /// Writes that text as the next value of `w`.
  void WriteJson(common::format::JsonWriter& w) const;
};

/// The rule that chose a connection's proxy, as trackers record it.
struct RuleRef {
  std::string type;     ///< the rule type's text
  std::string payload;
};

/// A tracked connection.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual constant::Chain Chains() const = 0;
  /// Leaves the manager and closes the wrapped connection.
  virtual Result<void> Close() = 0;
  virtual const std::string& ID() const = 0;
  virtual const TrackerInfo& Info() const = 0;
  virtual std::string RemoteDestination() const = 0;

  /// The executor the tracked connection runs on, once it has been used.
  std::optional<asio::any_io_executor> Owner() const;

 protected:
  /// Records the executor of the first operation; later calls are cheap.
  void NoteOwner(const asio::any_io_executor& executor);

 private:
  std::atomic<bool> has_owner_{false};
  mutable std::mutex owner_mu_;
  std::optional<asio::any_io_executor> owner_;
};

/// Closes a tracker from any thread: on its connection's own executor when
/// the connection has run (a connection must not be touched from two threads),
/// at once otherwise.
void CloseOnOwner(std::shared_ptr<Tracker> tracker);

/// The stream tracker; it is also the connection the relay uses.
class TcpTracker final : public Tracker,
                         public constant::ForwardConn<constant::Conn>,
                         public common::net::PassThrough {
 public:
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override;
  /// Counts bytes a copy moved below the tracker (download when read).
  void Passed(std::size_t n, bool read, const asio::any_io_executor& on) override;
  const std::string& ID() const override { return info_.UUID; }
  const TrackerInfo& Info() const override { return info_; }
  // The tracker interface names these too; one overrider serves both.
  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override { return ForwardConn::Chains(); }
  std::string RemoteDestination() const override { return ForwardConn::RemoteDestination(); }

  struct Private;
  TcpTracker(Private, constant::ConnPtr conn, Manager* manager, bool push);

 private:
  friend std::shared_ptr<TcpTracker> NewTCPTracker(constant::ConnPtr, constant::Chain, Manager&, constant::Metadata,
                                                   const RuleRef*, std::int64_t, std::int64_t, bool);
  void Count(std::int64_t n, bool upload);

  TrackerInfo info_;
  Manager* manager_;
  bool push_;
  bool direct_ = false;  ///< the chain's first entry is "DIRECT", kept as the chain changes
};

/// The packet tracker.
class UdpTracker final : public Tracker,
                         public constant::ForwardConn<constant::PacketConn>,
                         public common::net::BatchWriter {
 public:
  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte> into) override;
  /// Counts the returned datagram as download.
  Task<common::net::packet::WaitRead> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const common::net::Addr& to) override;
  /// Counts what went as upload, once for the batch.
  Task<Result<common::net::BatchSent>> WriteBatch(std::span<const common::net::OutDatagram> batch) override;
  Result<void> Close() override;
  const std::string& ID() const override { return info_.UUID; }
  const TrackerInfo& Info() const override { return info_; }
  // The tracker interface names these too; one overrider serves both.
  void AppendToChains(const constant::ProxyAdapter& a) override;
  constant::Chain Chains() const override { return ForwardConn::Chains(); }
  std::string RemoteDestination() const override { return ForwardConn::RemoteDestination(); }

  struct Private;
  UdpTracker(Private, constant::PacketConnPtr conn, Manager* manager, bool push);

 private:
  friend std::shared_ptr<UdpTracker> NewUDPTracker(constant::PacketConnPtr, Manager&, constant::Metadata,
                                                   const RuleRef*, std::int64_t, std::int64_t, bool);
  void Count(std::int64_t n, bool upload);

  TrackerInfo info_;
  Manager* manager_;
  bool push_;
  bool direct_ = false;  ///< the chain's first entry is "DIRECT", kept as the chain changes
};

/// Tracks `conn`: presets count as already moved (into the manager too when
/// `push`), `rule` (may be null) is the rule that chose the proxy. The tracker
/// is listed in `manager` until its `Close`; without `push` its bytes do not
/// reach the manager's counters.
std::shared_ptr<TcpTracker> NewTCPTracker(constant::ConnPtr conn, Manager& manager, constant::Metadata metadata,
                                          const RuleRef* rule, std::int64_t upload, std::int64_t download,
                                          bool push);
/// The same, with `conn`'s chain (what `conn->Chains()` gives) already taken
/// by the caller.
std::shared_ptr<TcpTracker> NewTCPTracker(constant::ConnPtr conn, constant::Chain chain, Manager& manager,
                                          constant::Metadata metadata, const RuleRef* rule, std::int64_t upload,
                                          std::int64_t download, bool push);
std::shared_ptr<UdpTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& manager,
                                          constant::Metadata metadata, const RuleRef* rule, std::int64_t upload,
                                          std::int64_t download, bool push);

}  // namespace zentra::tunnel::statistic
