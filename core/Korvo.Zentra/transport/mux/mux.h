#pragma once
// The engine's stream multiplexer: a session layer around three session kinds
// ("smux", "yamux", "h2mux"), its client (streams and UDP sessions spread over
// a few connections of an outbound adapter) and its server half.
//
// On the wire, after the carrier reaches the reserved destination:
//   session request  version ‖ protocol [‖ padding flag [‖ length (BE16) ‖ padding]]
//   padding          the first 16 records in each direction after the request
//                    are data length (BE16) ‖ padding length (BE16) ‖ data ‖ padding
//   stream request   flags (BE16) ‖ destination (SOCKS5 address form)
//   stream answer    status 0, or 1 ‖ text length (uvarint) ‖ text
//   UDP in a stream  [address ‖] length (BE16) ‖ payload per packet; the address
//                    form (flag 0x0002) is what the client uses
//   rate exchange    a stream to `kBrutalHost`: our receiving rate (BE64), then
//                    the answer's status and the peer's receiving rate (BE64)

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/socks_addr.h"
#include "common/coro/owned.h"
#include "common/coro/semaphore.h"
#include "common/errors/error.h"
#include "common/net/contract/conn.h"
#include "context/context.h"

namespace zentra::transport::mux {

namespace net = common::net;
using common::buf::SocksAddr;
using net::Task;

/// The reserved destination a session connection is dialled to.
inline constexpr std::string_view kMarkerHost = "sp.mux.sing-box.arpa";
inline constexpr std::uint16_t kMarkerPort = 444;
/// The destination of the rate-exchange stream.
inline constexpr std::string_view kBrutalHost = "brutal.mux.arpa";

enum class Protocol : std::uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };

/// "smux", "yamux", "h2mux", and empty for "h2mux"; any other text fails
/// with "unknown protocol: " and the text.
Result<Protocol> ParseProtocol(std::string_view name);

inline constexpr std::uint16_t kFlagUDP = 0x0001;
inline constexpr std::uint16_t kFlagAddr = 0x0002;
/// Padded records after the session request, in each direction.
inline constexpr int kPaddedRecords = 16;
/// Longest error text a stream answer may carry.
inline constexpr std::size_t kMaxStatusText = 4096;

inline const Error ErrBadSessionRequest{"mux: bad session request"};
inline const Error ErrPaddingRequired{"mux: padding required"};
inline const Error ErrBadStreamRequest{"mux: bad stream request"};
inline const Error ErrPacketTooLarge{"mux: packet too large"};

// ---- codec

/// The session request; `padding` takes `pad` bytes of padding (256 to 767
/// in use), filled from `fill`.
std::vector<std::byte> SessionRequest(Protocol p, bool padding, std::span<const std::byte> pad = {});
struct SessionHello {
  Protocol protocol;
  bool padding;
};
Task<Result<SessionHello>> ReadSessionRequest(net::Conn& c);
/// The first records of each direction of `inner` padded as above.
net::ConnPtr NewPaddingConn(net::ConnPtr inner);

/// The SOCKS5 address form of `a` (IPv4 type 1, domain 3, IPv6 4).
std::vector<std::byte> SocksAddrBytes(const SocksAddr& a);
/// One address at the start of `b` and its size on the wire.
std::optional<std::pair<SocksAddr, std::size_t>> ParseSocksAddr(std::span<const std::byte> b);
Task<Result<SocksAddr>> ReadSocksAddr(net::Conn& c);

std::vector<std::byte> StreamRequest(std::uint16_t flags, const SocksAddr& destination);
struct StreamHello {
  std::uint16_t flags = 0;
  SocksAddr destination;
};
Task<Result<StreamHello>> ReadStreamRequest(net::Conn& c);
/// The answer bytes: status 0, or 1 with the text.
std::vector<std::byte> StreamAnswer(const std::optional<Error>& err);
/// Reads an answer: nothing for success, the peer's text as an error.
Task<Result<void>> ReadStreamAnswer(net::Conn& c);

/// One UDP packet in a stream (address form when `to` is given).
Result<std::vector<std::byte>> PacketFrame(std::span<const std::byte> payload, const SocksAddr* to);

// ---- session kinds

/// A multiplexer session of one of the three kinds.
class Session {
 public:
  virtual ~Session() = default;
  /// A new raw stream (no stream request yet).
  virtual Task<Result<net::ConnPtr>> Open() = 0;
  /// The next stream the peer opened (server side).
  virtual Task<Result<net::ConnPtr>> Accept() = 0;
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

/// A session of `p` over `carrier` (which has passed the session request and
/// the padding set-up already). Lives on `ex`.
Result<SessionPtr> NewSession(const asio::any_io_executor& ex, net::ConnPtr carrier, Protocol p, bool server);

/// A client stream: the request goes out with the first write (or on its
/// own before the first read), the answer is read at the first read.
net::ConnPtr NewClientStream(net::ConnPtr raw, std::uint16_t flags, SocksAddr destination);
/// A UDP session over a client stream in the address form.
net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream);

// ---- client

struct BrutalOptions {
  bool enabled = false;
  std::uint64_t send_bps = 0;
  std::uint64_t receive_bps = 0;
};

struct ClientOptions {
  /// Dials one connection of the wrapped adapter to the marker destination.
  std::function<Task<Result<net::ConnPtr>>(const context::Context&, const SocksAddr&)> dial;
  Protocol protocol = Protocol::kH2Mux;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  BrutalOptions brutal;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  /// Applies the defaults: min-streams 8 when max-streams and
  /// max-connections are both 0.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  /// A TCP stream to `destination` through one of the sessions.
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const SocksAddr& destination);
  /// A UDP session whose packets carry their own addresses.
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx, const SocksAddr& destination);
  /// Closes every session.
  void Reset();

  /// Connections opened so far and open now (for tests and statistics).
  std::size_t Dialed() const { return dialed_; }
  std::size_t Live();

  struct Conn;

 private:
  explicit Client(ClientOptions o) : options_(std::move(o)) {}
  Task<Result<std::shared_ptr<Conn>>> NewConnection(const context::Context& ctx);
  /// The session choice, under the choice lock: a connection with one more
  /// stream counted on it.
  Task<Result<std::shared_ptr<Conn>>> Choose(const context::Context& ctx);

  ClientOptions options_;
  common::coro::Semaphore choose_{1};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::atomic<std::size_t> dialed_ = 0;
};

// ---- server half

struct ServerHandler {
  /// A TCP stream to `destination`; the answer has been sent.
  std::function<Task<void>(net::ConnPtr, SocksAddr)> tcp;
  /// A UDP session to `destination`; packets in the address form when the
  /// request asked for it, else all to `destination`.
  std::function<Task<void>(net::PacketConnPtr, SocksAddr)> udp;
};

struct ServerOptions {
  bool padding_required = false;
  BrutalOptions brutal;
  /// Where the handler of the next TCP stream runs while another TCP stream
  /// is served on the session's context (a lone stream stays there). A
  /// stream handed to another context is reached through the bridge there,
  /// so its upstream side leaves the session's thread, which keeps only the
  /// framing and the carrier. When it names the session's own context it is
  /// asked again (up to four more times), since a pool hands its contexts out
  /// in turn; empty, or the session's own every time, runs the handler on the
  /// session's context.
  std::function<asio::any_io_executor()> spread;
};

/// Serves one connection that reached the marker destination: the session
/// request, then every stream, until the session ends.
Task<Result<void>> ServeConn(net::ConnPtr conn, ServerHandler handler, ServerOptions options = ServerOptions());

}  // namespace zentra::transport::mux
