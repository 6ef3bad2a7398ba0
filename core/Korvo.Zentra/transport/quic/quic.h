#pragma once
// The engine's QUIC endpoint (RFC 9000), client and server: one packet
// connection carries many QUIC connections, told apart by connection ID.
// Streams are the engine's stream connections; datagrams follow RFC 9221.
//
// Threading: a transport, its connections and their streams live on the
// executor the transport was made on, and are called only there. Tasks on
// other executors reach them through `common::coro::Owned` (a connection)
// and `common::net::NewOwnedConn` (a stream).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/congestion/congestion.h"
#include "common/coro/asio.h"
#include "common/net/contract/conn.h"
#include "component/tls/config.h"
#include "constant/path.h"

namespace zentra::transport::quic {

using common::net::Addr;
using common::net::Deadline;
using common::net::PacketConnPtr;
using common::net::Task;

// ---- Errors. Every connection error wraps one of these identities.

/// The connection was closed at application level (CONNECTION_CLOSE 0x1d);
/// `CloseInfo` tells the code, the reason and which side closed.
inline const Error ErrApplicationClosed{"application error"};
/// The connection was closed at transport level; `CloseInfo` as above.
inline const Error ErrTransportClosed{"transport error"};
/// Nothing arrived within the idle time-out. A time-out for `IsTimeout`.
inline const Error ErrIdleTimeout =
    Error::Wrap("timeout: no recent network activity", common::net::ErrDeadlineExceeded);
/// The handshake did not finish in time. A time-out for `IsTimeout`.
inline const Error ErrHandshakeTimeout =
    Error::Wrap("timeout: handshake did not complete in time", common::net::ErrDeadlineExceeded);
inline const Error ErrStatelessReset{"received a stateless reset"};
/// The server refused our 0-RTT data; what was sent early is lost.
inline const Error Err0RTTRejected{"0-RTT rejected"};
/// No stream may be opened now (the peer's limit), and the caller would not wait.
inline const Error ErrStreamLimit{"too many open streams"};
/// A datagram larger than the connection allows; `DatagramLimit` tells the limit.
inline const Error ErrDatagramTooLarge{"datagram too large"};
/// The peer does not accept datagrams.
inline const Error ErrDatagramsUnsupported{"datagram support disabled"};
/// The stream was reset by the peer, or stopped by it; `StreamCode` tells the code.
inline const Error ErrStreamReset{"stream reset"};
/// The transport is closed.
inline const Error ErrTransportGone{"quic transport closed"};

struct CloseInfo {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
  bool remote = false;
};
struct DatagramLimit {
  std::size_t limit = 0;
};
struct StreamCode {
  std::uint64_t code = 0;
  bool remote = true;
};

/// The close that `err` reports, when it reports one.
std::optional<CloseInfo> CloseOf(const Error& err);

// ---- Settings.

enum class CongestionAlgo { kReno, kCubic, kBbr, kBbr2 };

/// Address-validation tokens (NEW_TOKEN) a client keeps per server, most
/// recent first; the oldest goes when a server has more than `per_server`.
/// Safe to share between threads.
class TokenStore {
 public:
  TokenStore(std::size_t servers, std::size_t per_server);
  ~TokenStore();
  void Put(const std::string& server, std::string token);
  /// Takes the newest token of `server` (a token is used once).
  std::optional<std::string> Pop(const std::string& server);

 private:
  struct State;
  std::unique_ptr<State> st_;
};
using TokenStorePtr = std::shared_ptr<TokenStore>;

/// TLS tickets of servers with the transport parameters they came with, for
/// resumption and 0-RTT. Safe to share between threads.
class SessionCache {
 public:
  explicit SessionCache(std::size_t capacity = 64);
  ~SessionCache();
  struct Entry {
    std::string ticket;
    std::string transport_params;
  };
  void Put(const std::string& key, Entry e);
  std::optional<Entry> Get(const std::string& key);

 private:
  struct State;
  std::unique_ptr<State> st_;
};
using SessionCachePtr = std::shared_ptr<SessionCache>;

/// Waits the send loop of one connection may be held to (a pacer of the
/// engine's own congestion controllers): asked before each packet.
class SendGate {
 public:
  virtual ~SendGate() = default;
  /// When a packet of `bytes` may go; now or earlier lets it go at once.
  virtual common::net::Clock::time_point NextSend(std::size_t bytes) = 0;
  /// A packet of `bytes` went out.
  virtual void OnSent(std::size_t bytes) = 0;
};

struct Config {
  /// The handshake must end within this.
  std::chrono::milliseconds handshake_idle_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds max_idle_timeout{std::chrono::seconds(30)};
  /// PINGs after this much silence; zero for none.
  std::chrono::milliseconds keep_alive_period{0};
  /// The longest we delay an acknowledgement, told to the peer (it adds this
  /// to its probe timeout). Shorter than the usual 25 ms: on fast paths one
  /// ACK may cover all a sender has in flight, and when it is lost the
  /// sender waits a whole probe timeout.
  std::chrono::milliseconds max_ack_delay{5};
  std::uint64_t initial_stream_receive_window = 512 * 1024;
  std::uint64_t max_stream_receive_window = 6 * 1024 * 1024;
  std::uint64_t initial_connection_receive_window = 768 * 1024;
  std::uint64_t max_connection_receive_window = 15 * 1024 * 1024;
  /// Streams the peer may have open at once.
  std::uint64_t max_incoming_streams = 100;
  std::uint64_t max_incoming_uni_streams = 100;
  bool enable_datagrams = false;
  /// The largest DATAGRAM frame we take, told to the peer.
  std::uint64_t max_datagram_frame_size = 65535;
  /// Received datagrams kept for the reader; more are dropped.
  std::size_t datagram_queue = 128;
  /// Without path MTU discovery packets stay at 1200 bytes.
  bool disable_path_mtu_discovery = false;
  bool disable_active_migration = true;
  CongestionAlgo congestion = CongestionAlgo::kCubic;
  /// Client: the hello names no server; the certificate is still checked
  /// against the server name of the dial's TLS settings.
  bool disable_sni = false;
  /// Client: NEW_TOKEN tokens by server name.
  TokenStorePtr token_store;
  /// Client: tickets for resumption and 0-RTT.
  SessionCachePtr session_cache;
  /// Server: whether 0-RTT is taken (through the anti-replay window).
  bool allow_0rtt = true;
};

// ---- TLS.

/// The server side's TLS: one key pair, ALPN, client certificates.
struct ServerTLS {
  component::tls::Certificate certificate;
  std::vector<std::string> alpn;
  component::tls::ClientAuthType client_auth = component::tls::ClientAuthType::kNoClientCert;
  component::tls::CertPoolPtr client_cas;
  /// Called with the client's chain (DER) after it verified.
  component::tls::VerifyPeerFunc verify_peer_certificate;
};
using ServerTLSPtr = std::shared_ptr<const ServerTLS>;

/// Server TLS from PEM texts or the files they name (as `LoadTLSKeyPair`),
/// with ALPN and the client-auth setting text ("request", "require-any", ...)
/// and the roots client certificates verify against (PEM or a file; may be empty).
Result<ServerTLSPtr> NewServerTLS(std::string_view certificate, std::string_view private_key,
                                  std::vector<std::string> alpn, std::string_view client_auth_type,
                                  std::string_view client_ca, const constant::Path* path);

// ---- Streams.

/// What a connection reports of itself.
struct ConnStat {
  std::chrono::nanoseconds latest_rtt{0}, min_rtt{0}, smoothed_rtt{0}, rttvar{0};
  std::uint64_t cwnd = 0, bytes_in_flight = 0, delivery_rate_sec = 0;
  /// The largest UDP payload sent on the current path (1200 until path MTU
  /// discovery found more).
  std::size_t max_udp_payload_size = 0;
  /// The largest DATAGRAM frame the peer takes (its transport parameter).
  std::uint64_t peer_max_datagram_frame_size = 0;
  /// The window of the engine's controller in front of the library's
  /// (`SetCongestionControl`); 0 without one.
  std::int64_t controller_window = 0;
  /// Streams of either side the connection still holds state for.
  std::size_t streams = 0;
  /// The peer's one-way streams that ended (read or let go) and that the
  /// QUIC library still keeps a record of: ngtcp2 0.12 frees such a stream
  /// only with its connection (no call closes one whose FIN or reset came),
  /// about a quarter KiB each. A user that opens many drops the connection
  /// once it rests.
  std::size_t ended_peer_streams = 0;
};

/// One stream. Bidirectional streams read and write; a stream the peer opened
/// one way only reads, one we opened one way only writes. `CloseWrite` sends
/// FIN; `Close` sends FIN and stops reading.
class Stream : public common::net::Conn, public common::net::HalfCloser {
 public:
  virtual std::int64_t StreamID() const = 0;
  /// Abandons our sending side with RESET_STREAM `code`.
  virtual void CancelWrite(std::uint64_t code) = 0;
  /// Abandons our reading side with STOP_SENDING `code`.
  virtual void CancelRead(std::uint64_t code) = 0;
  /// Bytes written and not yet acknowledged by the peer.
  virtual std::size_t Unacked() const = 0;
  /// The statistics of the connection the stream belongs to.
  virtual ConnStat ConnectionStat() const = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

/// Takes a bidirectional stream the peer opened, by its first bytes, before
/// the connection's accept queue (or an HTTP/3 layer) sees it: `peek` gets
/// the stream's first bytes; returning true hands the stream over (with the
/// bytes still unread).
using StreamHook = std::function<bool(std::span<const std::byte> first, StreamPtr& stream)>;

/// One QUIC connection. Dropping the last handle closes it with code 0.
class Connection {
 public:
  virtual ~Connection() = default;
  /// A bidirectional stream; without `wait` it fails with `ErrStreamLimit`
  /// when the peer's limit is reached, else waits for credit until `until`.
  virtual Task<Result<StreamPtr>> OpenStream(bool wait = true, Deadline until = {}) = 0;
  virtual Task<Result<StreamPtr>> OpenUniStream(bool wait = true, Deadline until = {}) = 0;
  virtual Task<Result<StreamPtr>> AcceptStream(Deadline until = {}) = 0;
  virtual Task<Result<StreamPtr>> AcceptUniStream(Deadline until = {}) = 0;
  /// Sends one datagram; `ErrDatagramTooLarge` names the limit.
  virtual Result<void> SendDatagram(std::span<const std::byte> data) = 0;
  /// `SendDatagram`, except that a datagram too large only for the packets
  /// sent now (a fresh path is held at 1200 bytes until path MTU discovery
  /// finds more), but not for the peer, waits for the packets to grow, at
  /// most until `until`. Once such a wait has ended in vain the connection
  /// waits no more.
  virtual Task<Result<void>> SendDatagramWhenItFits(std::span<const std::byte> data, Deadline /*until*/) {
    co_return SendDatagram(data);
  }
  virtual Task<Result<std::string>> ReceiveDatagram(Deadline until = {}) = 0;
  /// The largest datagram that fits now; 0 without datagram support.
  virtual std::size_t MaxDatagramSize() const = 0;
  /// Waits for the end of the handshake (at once after a full dial).
  virtual Task<Result<void>> HandshakeComplete() = 0;
  virtual bool HandshakeDone() const = 0;
  /// Closes with an application error code and reason; streams fail. Fails
  /// when the CONNECTION_CLOSE could not be written or sent (the connection
  /// is closed all the same).
  virtual Result<void> CloseWithError(std::uint64_t code, std::string reason) = 0;
  /// Set once the connection is closed, by either side.
  virtual std::optional<Error> CloseError() const = 0;
  /// Waits until the connection is closed; its error.
  virtual Task<Error> Done() = 0;
  /// Keying material of the TLS exporter (RFC 8446, 7.5).
  virtual Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                   std::size_t size) const = 0;
  virtual std::string NegotiatedProtocol() const = 0;
  /// The server name the client asked for (server side).
  virtual std::string ServerName() const = 0;
  /// Whether 0-RTT data was accepted (after the handshake).
  virtual bool Used0RTT() const = 0;
  virtual ConnStat Stat() const = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  /// The peer's certificates, DER, leaf first.
  virtual component::tls::RawCerts PeerCertificates() const = 0;
  /// Client: moves the connection onto `pc` (a new local port); the old
  /// socket stays with the transport until the transport closes.
  virtual Result<void> MigrateTo(PacketConnPtr pc) = 0;
  virtual void SetSendGate(std::shared_ptr<SendGate> gate) = 0;
  /// Puts one of the engine's controllers in front of the library's own:
  /// packets with new stream data or datagrams wait for its window and
  /// pacing; ACKs, flow control and retransmissions never wait. It can only
  /// hold sending below what the library's controller allows. Its acks and
  /// losses are rebuilt from the library's byte counts (drops in bytes in
  /// flight, acknowledged stream bytes, datagram ack and loss reports), so
  /// packet numbers are the endpoint's own and ack times are settle times.
  virtual void SetCongestionControl(common::congestion::CongestionControlPtr cc) = 0;
  /// This connection's stream hook, asked instead of the transport's; set
  /// it before the peer's first stream arrives (right after `Accept`).
  virtual void SetStreamHook(StreamHook hook) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

/// What a client dial needs.
struct DialOptions {
  Addr remote;
  /// Server name, ALPN, roots, verification switch, pins, client certificate.
  component::tls::Config tls;
  Config config;
  /// Returns once 0-RTT can be sent (a ticket is at hand), else after the
  /// handshake.
  bool early = false;
  /// Encrypted ClientHello asked for: QUIC's TLS (GnuTLS 3.7) has none, so
  /// the dial fails rather than send a hello without it.
  bool ech = false;
  /// The caller's deadline: a handshake not done by then is abandoned (the
  /// attempt closed) and the dial fails with `ErrDeadlineExceeded`. None:
  /// only the handshake time-out of `config` ends it.
  Deadline until{};
};

/// The failure of a dial that asked for ECH.
inline const Error ErrECHUnsupported{"quic: ECH is not supported by this QUIC TLS stack (GnuTLS 3.7)"};

class TransportImpl;

/// One packet connection with its QUIC connections. Closing it closes all.
class Transport {
 public:
  /// A transport over `pc`, made on the current executor's context `ex`.
  /// `single_use`: closing its one connection closes the transport and `pc`.
  static std::shared_ptr<Transport> New(asio::any_io_executor ex, PacketConnPtr pc, bool single_use);
  ~Transport();

  /// A client connection.
  Task<Result<ConnectionPtr>> Dial(DialOptions options);
  /// Serves incoming connections with `tls` and `config`.
  Result<void> Listen(ServerTLSPtr tls, Config config);
  /// The next accepted connection, before its handshake ends (await its
  /// `HandshakeComplete`).
  Task<Result<ConnectionPtr>> Accept();
  /// Server: one more socket feeding the same connection table.
  void AddSocket(PacketConnPtr pc);
  void SetStreamHook(StreamHook hook);
  void Close();
  Addr LocalAddr() const;
  std::size_t Connections() const;

 private:
  explicit Transport(std::shared_ptr<TransportImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<TransportImpl> impl_;
};
using TransportPtr = std::shared_ptr<Transport>;

/// A client connection on a transport of its own over `pc` (closing the
/// connection closes `pc`).
Task<Result<ConnectionPtr>> DialSingle(PacketConnPtr pc, DialOptions options);

/// Whether the GSO and ECN switches are off (environment, see `Install`).
bool GSODisabled();
bool ECNDisabled();

}  // namespace zentra::transport::quic
