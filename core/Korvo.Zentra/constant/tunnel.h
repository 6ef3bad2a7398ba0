#pragma once
// Contracts between inbounds and the tunnel: how connections and UDP packets
// are handed over, and how UDP sessions are held (packet adapter, packet
// sender, NAT table).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/coro/semaphore.h"
#include "common/net/contract/conn.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace zentra::constant {

class PacketAdapter;

/// Where the tunnel may run a datagram's session, as its inbound knows it
/// (see the markers below).
enum class UDPPlacement : std::uint8_t {
  kReader,    // on the context that read it
  kAnywhere,  // its session anywhere (`UDPPacketRepliesAnywhere`)
  kBeside,    // its session step and session beside the reader (`UDPPacketStepsBeside`)
};

/// One datagram received by an inbound. Its write-back keeps working after
/// `Drop`, so a session may answer the client later.
class UDPPacket : public WriteBack {
 public:
  /// The payload; valid until `Drop`.
  virtual std::span<const std::byte> Data() const = 0;
  /// Releases the payload's buffer once it is no longer needed (sent on or
  /// discarded).
  virtual void Drop() = 0;
  /// The client that sent it.
  virtual net_addr LocalAddr() const = 0;
  /// The packet itself when it is the tunnel's adapter already, else null.
  virtual PacketAdapter* AsAdapter() { return nullptr; }
  /// What the markers below tell of it. A record that knows the answer says
  /// so, which saves the tunnel a look through its bases per datagram.
  virtual UDPPlacement Placement() const;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

/// Offered by packets that know the local address they arrived at.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual net_addr InAddr() const = 0;
};

/// Offered by packets whose replies go out as cheaply from any thread as
/// from the one that read them (a send straight on a datagram socket): their
/// session may run beside the reader, on another I/O context.
class UDPPacketRepliesAnywhere {
 public:
  virtual ~UDPPacketRepliesAnywhere() = default;
};

/// Offered by packets whose reader spends much of its thread on each
/// datagram before handing it on (a user-space stack reads and parses them
/// one by one): their session step runs beside the reader too, not only
/// their session.
class UDPPacketStepsBeside : public UDPPacketRepliesAnywhere {};

/// A packet with the `Metadata` of its session and the key of that session.
class PacketAdapter : public UDPPacket {
 public:
  PacketAdapter* AsAdapter() final { return this; }
  /// Made once with the packet; lives as long as it.
  virtual const std::string& Key() const = 0;
  virtual constant::Metadata& Metadata() const = 0;
  virtual MetadataPtr SharedMetadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

/// Wraps a packet with its metadata. The key is the text of the client's
/// address, so all packets of one client socket share a session. `Drop` of
/// the adapter reaches the packet once, however often it is called. A packet
/// that is an adapter already, of this very record, is handed back as it is
/// (an inbound may make its datagrams so, with the key made once per flow).
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

/// The sending half of one UDP session.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  /// Datagrams for the requested destination (its host, else its address)
  /// go to the target's `DstIP`; replies from there show as coming from the
  /// requested `DstIP`. An existing mapping in either direction stays.
  virtual void AddMapping(const constant::Metadata& requested, const constant::Metadata& target) = 0;
  /// Ends the session: later packets are dropped, queued ones too.
  virtual void Close() = 0;
  /// Lets a sniffing sender learn the host from the first packets; the plain
  /// sender succeeds at once.
  virtual Task<Result<void>> DoSniff(MetadataPtr metadata) = 0;
  /// The session loop: until closed, takes the next queued packet, points
  /// `write_back` at that packet and sends it through `conn`.
  virtual Task<void> Process(std::shared_ptr<PacketConn> conn, WriteBackProxyPtr write_back) = 0;
  /// The requested destination a reply source was mapped from, or `from`.
  virtual net_addr RestoreReadFrom(const net_addr& from) const = 0;
  /// Queues a packet for `Process`, waiting for room while the queue is full;
  /// a closed session drops it.
  virtual Task<void> Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

/// UDP sessions by key, and the local sockets a session keeps per remote.
/// Every operation may be called from any thread.
class NatTable {
 public:
  using LocalConnPtr = std::shared_ptr<common::net::PacketConn>;
  /// Made with no permits: the creator of a local socket calls `Release` once
  /// it is stored; a waiter takes the permit and gives it straight back, so
  /// every waiter, present and later, passes.
  using LocalConnLockPtr = std::shared_ptr<common::coro::Semaphore>;

  virtual ~NatTable() = default;
  /// Records a local socket kept for one remote within a session; false when
  /// one was already there (it stays).
  virtual bool AddForLocalConn(std::string_view key, std::string_view remote_key, LocalConnPtr conn) = 0;
  virtual void Delete(std::string_view key) = 0;
  virtual void DeleteForLocalConn(std::string_view key, std::string_view remote_key) = 0;
  virtual void DeleteLockForLocalConn(std::string_view key, std::string_view remote_key) = 0;
  /// The local socket, or null.
  virtual LocalConnPtr GetForLocalConn(std::string_view key, std::string_view remote_key) const = 0;
  /// The session's sender; when there is none, `maker` runs exactly once,
  /// even under concurrent calls, and its sender is stored. The flag tells
  /// whether the sender already existed.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(std::string_view key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  /// The lock on which concurrent creators of one local socket wait; the flag
  /// tells whether it already existed (then the caller waits).
  virtual std::pair<LocalConnLockPtr, bool> GetOrCreateLockForLocalConn(std::string_view key,
                                                                        std::string_view remote_key) = 0;
  /// Visits each remote key and local socket of the session until the
  /// visitor answers false.
  virtual void RangeForLocalConn(std::string_view key,
                                 const std::function<bool(std::string_view, const LocalConnPtr&)>& visit) = 0;
};

/// Given by a tunnel that does not hand dialed streams out (`DialTCP`): the
/// caller hands its connection to `HandleTCPConn` instead.
inline const Error ErrDialNotOffered{"tunnel: dialing alone not offered"};

/// A stream `DialTCP` dialed for its caller.
struct DialedStream {
  common::net::ConnPtr conn;
  /// The caller's `first` bytes already went out as the handshake the
  /// connection waited for.
  bool first_sent = false;
};

/// What every inbound hands its traffic to.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  /// Takes over the connection: routes and relays it, and closes it in the
  /// end. Completes once the relay has started (the relay runs on tasks of
  /// its own, which own the connection) or the connection is done. Safe to
  /// call concurrently.
  virtual Task<void> HandleTCPConn(common::net::ConnPtr conn, MetadataPtr metadata) = 0;
  /// Routes, dials and tracks a stream for `metadata` as `HandleTCPConn`
  /// does, and hands it to the caller, who talks to it and closes it, instead
  /// of relaying a client connection to it. `first` is what the caller sends
  /// first: a connection that waits for its handshake carries it at once.
  /// `ErrDialNotOffered` when the tunnel must see a client connection (to
  /// sniff it, say), or does not offer this; any other error ends the
  /// request. Safe to call concurrently.
  virtual Task<Result<DialedStream>> DialTCP(MetadataPtr metadata, std::span<const std::byte> first) {
    (void)metadata;
    (void)first;
    co_return Fail(ErrDialNotOffered);
  }
  /// Queues the packet on its session's worker and returns at once; a full
  /// queue drops it. Safe to call concurrently.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  /// Completes once the datagrams the calling context handed on are mostly
  /// taken up: a reader that awaits it between batches leaves a burst in its
  /// socket's receive buffer instead of reading what a full queue would drop.
  /// When it completes, `HasUDPRoom` holds.
  virtual Task<void> WaitUDPRoom() { co_return; }
  /// Whether the queues the calling context feeds take one more datagram now.
  /// A reader asks right before each `HandleUDPPacket` and, when not, awaits
  /// `WaitUDPRoom` first: then it never fills a queue past what it holds,
  /// however long it was held (in a read, say) since it last handed on, and
  /// whatever other readers on its context handed on meanwhile.
  virtual bool HasUDPRoom() { return true; }
  /// Ends the UDP session of the client address `key` (its datagrams'
  /// `Key`) as its idle time-out would; nothing when it has none. Safe to
  /// call from any thread.
  virtual void EndUDPSession(std::string_view key) { (void)key; }
  virtual constant::NatTable& NatTable() = 0;
};

}  // namespace zentra::constant
