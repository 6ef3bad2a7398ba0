#pragma once
// Refuses connections that the engine's own direct connections loop back into
// its inbounds (through the TUN device or a redirect, say).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/xsync/map.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "context/context.h"

namespace zentra::component::loopback {

/// Wrapped in every refusal: "reject loopback connection".
inline const Error ErrReject{"reject loopback connection"};

/// A flow's place in a chain of the engine's own connections: a flow that
/// arrives over a stream the engine dialed for another flow is a return of
/// that flow. The context of a flow's dials carries it (`WithFlow`), and each
/// stream dialed under it is registered with it.
struct Flow {
  std::shared_ptr<Flow> parent;     ///< the flow whose dial this one arrived over
  unsigned returns = 0;             ///< flows before it in the chain
  std::atomic<bool> looped{false};  ///< a return of it, or of a flow after it, was refused
};
using FlowPtr = std::shared_ptr<Flow>;

/// The returns a chain may make (an entry whose server is one of the
/// engine's own inbounds, routed on from there): the next is refused.
inline constexpr unsigned kMaxReturns = 3;

/// A child of `parent` that carries `flow` to the dials made under it.
std::pair<context::Context, context::CancelFunc> WithFlow(const context::Context& parent, FlowPtr flow);
/// A child of `parent` that carries `flow` and ends after `timeout`, in one
/// context.
std::pair<context::Context, context::CancelFunc> WithFlow(const asio::any_io_executor& executor,
                                                          const context::Context& parent,
                                                          context::Clock::duration timeout, FlowPtr flow);
/// The flow `ctx` carries; null when none.
FlowPtr FlowOf(const context::Context& ctx);

/// What an inner flow of a carrier is (a carrier holds many flows on one
/// outer connection: a QUIC connection, a multiplex session).
enum class Inner : std::uint64_t { kQuicStream = 0, kQuicAssociation = 1, kMuxStream = 2 };
/// An inner flow's name on its carrier: its kind, and the id both sides of
/// the carrier know it by (a stream id, an association or session id).
constexpr std::uint64_t InnerId(Inner kind, std::uint64_t id) {
  return (static_cast<std::uint64_t>(kind) << 62) | (id & ((std::uint64_t{1} << 62) - 1));
}

class Detector : public std::enable_shared_from_this<Detector>,
                 public component::dialer::ConnectWatcher,
                 public component::dialer::PacketWatcher {
 public:
  Detector();
  /// Connects `fd` toward `to` and remembers the socket by both its ends
  /// until the registration goes: in one step with the connect, so that a
  /// check of the connection arriving at one of our inbounds always finds it
  /// (dials whose connect completes later than the accept on the other side
  /// looped between two port forwards).
  /// The flow `ctx` carries (if any) is kept with the registration.
  component::dialer::Connecting Connect(const context::Context& ctx, int fd,
                                        const common::netip::AddrPort& to) override;
  /// Remembers the connection by both its ends until it is closed.
  constant::ConnPtr NewConn(constant::ConnPtr conn);
  /// Remembers the connection's local port until it is closed.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);
  /// Fails when `metadata` is one of the engine's own live direct streams
  /// come back: its source is the stream's local end and the inbound's
  /// address (or the original destination) the stream's remote end.
  Result<void> CheckConn(const constant::Metadata& metadata) const;
  /// Fails when a local or loopback source uses the local port of a live
  /// direct packet connection of the engine.
  Result<void> CheckPacketConn(const constant::Metadata& metadata) const;

  /// For a stream just arrived at an inbound: none when it is not one of our
  /// own registered streams; else the flow it starts, one return after the
  /// flow that dialed it. The return past `kMaxReturns` is refused, and that
  /// flow and every flow before it learn it (`looped`), so that none of
  /// them dials the chain again.
  Result<FlowPtr> Arrived(const constant::Metadata& metadata) const;

  /// Remembers a packet socket of ours by its local port, with the flow
  /// `ctx` carries, until the registration returned goes.
  std::shared_ptr<void> Bound(const context::Context& ctx, const common::netip::AddrPort& local) override;
  /// `Arrived` for a datagram flow just arrived at an inbound: a return when
  /// it comes inside one of our streams, or else from one of our packet
  /// sockets (a local source on its port). `first` tells, on a refusal, whether it is
  /// the first of its chain (the one to log).
  Result<FlowPtr> ArrivedPacket(const constant::Metadata& metadata, bool& first) const;

  /// Remembers an inner flow that one of our carriers opened for `flow` (the
  /// flow its dial's context carries, `FlowOf`): the carrier's local port, the port of the server it went
  /// to, and the inner flow's `InnerId`, until the registration returned
  /// goes. Made before the carrier sends anything of the inner flow, so that
  /// the inbound it comes back to finds it. A carrier shares one outer
  /// connection among many flows: only this tells which one sent it.
  std::shared_ptr<void> Carry(FlowPtr flow, std::uint16_t local_port, std::uint16_t server_port,
                              std::uint64_t inner);

 private:
  struct Registration;
  // Whether a connect toward `to` is between its connect(2) and its
  // registration; waits until none is (only such a connect can be the one a
  // check is looking at, and it is registered once it is done).
  void WaitForConnectsTo(const common::netip::AddrPort& to) const;
  // The registration `metadata` arrived over, if it is one of ours: the flow
  // it was dialed for (null when none).
  std::optional<FlowPtr> Find(const constant::Metadata& metadata) const;
  // The connects under way, each in a slot of its own: a connect takes the
  // first free slot from its thread's own on, so that connects on different
  // threads write different cache lines (one list under one lock had both
  // I/O threads take turns on it three times per connection). A slot holds
  // the destination's fingerprint (never 0) for the length of connect(2); a
  // fingerprint two destinations share only makes a check wait for the other
  // connect too.
  struct alignas(64) Flight {
    std::atomic<std::uint64_t> to{0};
  };
  static constexpr unsigned kFlights = 32;
  Flight* TakeFlight(std::uint64_t fingerprint);
  void Land(Flight& flight);
  bool InFlight(std::uint64_t fingerprint) const;
  Flight flights_[kFlights];
  std::atomic<unsigned> flights_used_{0};  // slots [0, this) were ever taken
  // Checks waiting for a connect to land; a landing connect wakes them.
  mutable std::atomic<unsigned> waiting_{0};
  mutable std::mutex flight_mu_;
  mutable std::condition_variable flight_cv_;
  // One connection by both of its ends, compared as addresses: no text is
  // made per connection.
  struct Ends {
    common::netip::AddrPort local, remote;
    friend bool operator==(const Ends&, const Ends&) = default;
  };
  struct EndsHash {
    std::size_t operator()(const Ends& e) const noexcept;
  };
  // A registered stream: the flow it was dialed for and the detector whose
  // connect registered it (see `Connect`).
  struct Entry {
    FlowPtr flow;
    std::uint64_t dialer = 0;
  };
  common::xsync::Map<Ends, Entry, EndsHash> conns_;
  // Entries of this detector's own in `conns_`: while none, a check looks
  // only where its dials went (`OwnDials`).
  std::atomic<std::size_t> kept_{0};
  // Tells this detector's entries apart in a register it shares.
  const std::uint64_t id_;
  common::xsync::Map<std::uint16_t, bool> packet_conns_;  // local ports
  // The packet sockets of `Bound` by local port: the flow each was bound
  // for, and the serial of its registration (a port given up and bound again
  // is forgotten only by its latest registration).
  struct PacketEntry {
    FlowPtr flow;
    std::uint64_t serial = 0;
  };
  struct PacketRegistration;
  common::xsync::Map<std::uint16_t, PacketEntry> packet_flows_;
  std::atomic<std::uint64_t> packet_serial_{0};
  // The inner flows of our carriers (`Carry`).
  struct Carried {
    std::uint16_t local = 0, server = 0;
    std::uint64_t inner = 0;
    friend bool operator==(const Carried&, const Carried&) = default;
  };
  struct CarriedHash {
    std::size_t operator()(const Carried& c) const noexcept;
  };
  struct CarriedRegistration;
  common::xsync::Map<Carried, PacketEntry, CarriedHash> carried_;
  // The flow an inner flow of one of our carriers was opened for, when
  // `metadata` names one (from a local source).
  std::optional<FlowPtr> FindCarried(const constant::Metadata& metadata) const;
  // The flow that one arriving from `from` starts, or the refusal past the
  // bound (`first` as in `ArrivedPacket`).
  static Result<FlowPtr> Return(const FlowPtr& from, const constant::Metadata& metadata, bool* first);
};
using DetectorPtr = std::shared_ptr<Detector>;

/// Whether a value of DISABLE_LOOPBACK_DETECTOR switches detection off: one of
/// the boolean words for true; anything else (and no value) leaves it on.
bool DisabledBy(const char* value);

/// A new detector, or null when DISABLE_LOOPBACK_DETECTOR (read once) is true.
DetectorPtr NewDetector();

/// The detector of all the engine's own stream dials (an adapter's dial of
/// its server at any depth of a chain; direct adapters enter theirs here as
/// well as in their own detectors); none until `WatchOwnDials`. The tunnel
/// asks it about every stream that arrives, so that an entry whose server is
/// one of the engine's own inbounds cannot make the engine dial itself
/// without end.
DetectorPtr OwnDials();
/// Makes `OwnDials` (unless detection is switched off) and has it issue
/// every stream dial whose options name no watcher of their own.
void WatchOwnDials();

/// Whether `ip` is an address of a local network interface.
Result<bool> IsLocalIp(const common::netip::Addr& ip);

}  // namespace zentra::component::loopback
