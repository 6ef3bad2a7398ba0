#pragma once
// A user-space WireGuard device without I/O of its own: datagrams from peers
// go in through `Receive`, IP packets for the tunnel through `Send`, and time
// through `Tick`; what the device sends and delivers leaves through the hooks.
// The caller passes the time in, so timers run on any clock (a test's fake
// one). Configured with the key=value text of `IpcSet`, AmneziaWG keys
// included. Single-threaded: the owner calls it from one executor.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/crypto_job.h"
#include "transport/wireguard/noise.h"
#include "transport/wireguard/replay.h"

namespace zentra::transport::wireguard {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

// The protocol's timer constants.
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieLifetime = 120s;
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
/// Packets held per peer while its handshake runs; older ones are dropped.
inline constexpr std::size_t kMaxStaged = 128;

/// What the device needs from its surroundings.
struct DeviceHooks {
  /// Sends one datagram to a peer's endpoint.
  std::function<void(const common::netip::AddrPort& to, Bytes datagram)> send;
  /// Hands one decrypted IP packet to the stack (the view lives for the call).
  std::function<void(MutBytes packet)> deliver;
  /// Nanoseconds since the Unix epoch, for handshake timestamps.
  std::function<std::uint64_t()> wall_nanos;
  /// A fresh ephemeral private key (tests pin it).
  std::function<Key()> ephemeral;
  /// Random bytes: indices, jitter, nonces, junk.
  std::function<void(MutBytes)> random;
  /// Verbose and error lines; never given key material.
  std::function<void(bool error, const std::string& line)> log;
  /// When set, transport messages are sealed and opened elsewhere (the
  /// device's workers): each job given here comes back through `Finish`, on
  /// the device's executor, in any order. Counters, replay windows, timers
  /// and endpoints stay with the device, and each peer's messages leave and
  /// arrive in the order the device took them.
  std::function<void(CryptoJobPtr)> crypto;
};

/// Counters of one peer, as a status shows them.
struct PeerStats {
  std::optional<TimePoint> last_handshake;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::optional<common::netip::AddrPort> endpoint;
};

class Device {
 public:
  explicit Device(DeviceHooks hooks);
  ~Device();

  /// Applies a configuration text (key=value lines of the cross-platform
  /// user-space interface, AmneziaWG keys included). A bad line fails with a
  /// clear error and leaves what came before it applied.
  Result<void> IpcSet(std::string_view text, TimePoint now);

  /// One datagram from `from`. Anything malformed or unauthenticated is
  /// dropped without a reply and without moving an endpoint.
  void Receive(MutBytes datagram, const common::netip::AddrPort& from, TimePoint now);
  /// One IP packet into the tunnel, to the peer whose allowed IPs hold its
  /// destination; dropped when none does.
  void Send(Bytes packet, TimePoint now);
  /// A job of the `crypto` hook, sealed or opened: sends or delivers what it
  /// holds once every earlier job of its peer and direction is back.
  void Finish(CryptoJobPtr job, TimePoint now);
  /// Runs the timers that are due.
  void Tick(TimePoint now);
  /// When `Tick` has something to do next (max when nothing).
  TimePoint NextTimer() const;

  /// Whether the handshake load is high enough that initiations need a
  /// valid mac2 (tests can force it).
  void SetUnderLoadForTest(std::optional<bool> v) { forced_load_ = v; }
  std::optional<PeerStats> Stats(const Key& peer_pub) const;
  std::size_t PeerCount() const { return peers_.size(); }
  const Identity* Self() const { return has_key_ ? &me_ : nullptr; }
  /// Drops every peer and its sessions.
  void Close();

  struct Peer;
  struct Keypair;
  struct Lanes;

 private:
  Result<void> SetPrivateKey(const Key& k);
  Peer* FindPeer(const Key& pub);
  Peer* Route(const common::netip::Addr& dst);
  void Initiate(Peer& p, TimePoint now, bool retry);
  void SendTransport(Peer& p, Bytes packet, TimePoint now);
  void SendKeepalive(Peer& p, TimePoint now);
  void Flush(Peer& p, TimePoint now);
  void SendWire(Peer& p, MutBytes msg, std::uint32_t type);
  void SendTo(const common::netip::AddrPort& to, MutBytes msg, std::uint32_t type);
  void OnInitiation(MutBytes msg, const common::netip::AddrPort& from, TimePoint now);
  void OnResponse(MutBytes msg, const common::netip::AddrPort& from, TimePoint now);
  void OnCookie(MutBytes msg, TimePoint now);
  void OnTransport(MutBytes msg, const common::netip::AddrPort& from, TimePoint now);
  /// What follows a transport message that authenticated under `kp`.
  void Opened(Peer& p, Keypair* kp, std::uint64_t counter, MutBytes plain, std::size_t wire_size,
              const common::netip::AddrPort& from, TimePoint now);
  bool UnderLoad(TimePoint now);
  bool CheckMacsUnderLoad(MutBytes msg, const common::netip::AddrPort& from, std::uint32_t sender, TimePoint now);
  Mac CookieFor(const common::netip::AddrPort& from, TimePoint now);
  std::uint32_t NewIndex();
  void DropIndex(std::uint32_t idx);
  void RemovePeer(const Key& pub);
  void ClearKeypairs(Peer& p);
  Duration Jitter();
  void Log(bool error, const std::string& line) const;

  DeviceHooks hooks_;
  Identity me_;
  bool has_key_ = false;
  AmneziaConfig awg_;
  std::vector<std::unique_ptr<Peer>> peers_;
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // null for a pending handshake
  };
  std::unordered_map<std::uint32_t, IndexEntry> index_;
  // The responder's cookie secret, changed every two minutes.
  Key cookie_secret_{};
  TimePoint cookie_secret_at_{};
  bool cookie_secret_set_ = false;
  // Handshake messages seen in the current second, for the load decision.
  TimePoint load_window_{};
  int load_count_ = 0;
  std::optional<bool> forced_load_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t next_keypair_ = 0;
};

/// Hexadecimal of a 32-byte key, as the configuration text writes it.
std::string KeyHex(const Key& k);
/// A key from 64 hexadecimal digits.
Result<Key> ParseKeyHex(std::string_view s);
/// A public key shortened for log lines (first characters of its base64).
std::string ShortKey(const Key& k);

}  // namespace zentra::transport::wireguard
