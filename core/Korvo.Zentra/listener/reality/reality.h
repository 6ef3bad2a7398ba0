#pragma once
// The REALITY server: a stream inbound accepts TLS without a certificate of
// its own. A client that proves it knows our X25519 key (with an accepted
// server name, short ID and time) finishes a TLS 1.3 handshake with us
// behind a throw-away certificate; every other client is relayed, unnoticed,
// to the decoy site it believes it talks to.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/net/contract/conn.h"
#include "component/tls/x509.h"
#include "constant/tunnel.h"

namespace zentra::listener::reality {

namespace net = common::net;
using net::Task;

inline const Error ErrRealityCertificate{"certificate is unavailable in reality"};
inline const Error ErrRealityClientAuth{"client-auth is unavailable in reality"};

/// A fallback rate limit: `BytesPerSec` 0 is none; otherwise after
/// `AfterBytes` the direction runs at `BytesPerSec` with bursts of
/// `BurstBytesPerSec` (at least `BytesPerSec`).
struct LimitFallback {
  std::uint64_t AfterBytes = 0;
  std::uint64_t BytesPerSec = 0;
  std::uint64_t BurstBytesPerSec = 0;
};

/// The REALITY settings of one inbound.
struct Config {
  std::string Dest;        ///< decoy, host:port
  std::string PrivateKey;  ///< X25519, URL-safe base64 without padding
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::int64_t MaxTimeDifference = 0;  ///< microseconds; 0: no check
  std::string Proxy;
  LimitFallback LimitFallbackUpload;
  LimitFallback LimitFallbackDownload;
};

/// Dials the decoy at host:port.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(const std::string& address)>;

/// A connection into `tunnel` toward `address` (host:port) as the engine's
/// own inner connection, with `proxy` (when set) as its special proxy; runs
/// on the calling task's executor.
Task<Result<net::ConnPtr>> DialInner(constant::Tunnel& tunnel, const std::string& address, const std::string& proxy);

/// One built REALITY server; immutable, shared by every address listener of
/// an inbound.
class Builder {
 public:
  /// The checked settings; the decoy is dialed through `tunnel`.
  static Result<std::shared_ptr<Builder>> Build(const Config& config, constant::Tunnel& tunnel);
  /// The same with the decoy dial given.
  static Result<std::shared_ptr<Builder>> Build(const Config& config, DialFunc dial);

  /// Runs the handshake on an accepted connection: the authenticated TLS
  /// connection, or an error once the relayed client or the decoy ended.
  /// `raw` is closed on every failure. A fault (an exception) inside it is
  /// logged as "reality server panic: %s\n%s" with the stack and fails it.
  Task<Result<net::ConnPtr>> Handshake(net::ConnPtr raw) const;

  /// ALPN protocols our side of the handshake may choose.
  std::vector<std::string> NextProtos;
  /// The clock the client's time is checked against (the engine's NTP clock).
  std::function<std::chrono::system_clock::time_point()> Now;

  const Config& Settings() const { return config_; }

 private:
  Builder() = default;
  struct Authenticated;
  Task<Result<net::ConnPtr>> Unguarded(net::ConnPtr raw) const;
  Task<Result<net::ConnPtr>> Relay(net::ConnPtr raw, net::ConnPtr decoy) const;
  Task<Result<net::ConnPtr>> TakeOver(net::ConnPtr raw, net::ConnPtr decoy, std::string first_flight,
                                      std::string auth_key) const;

  Config config_;
  DialFunc dial_;
  std::set<std::string> names_;
  component::tls::KeyPtr private_key_;
  std::chrono::nanoseconds max_time_difference_{0};
  std::set<std::array<std::uint8_t, 8>> short_ids_;
  // The throw-away certificate's key and its DER with a placeholder signature.
  component::tls::KeyPtr cert_key_;
  component::tls::X509Ptr cert_;
  std::string cert_der_;
  std::string cert_public_;
};

}  // namespace zentra::listener::reality
