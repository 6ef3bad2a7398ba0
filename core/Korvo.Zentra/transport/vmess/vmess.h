#pragma once
// The VMess client: the user id's keys, the request header in its AEAD form
// (alter id 0) and its legacy form, the chunked body with its securities,
// length masking, global padding and authenticated length, and the response
// header check.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/conn.h"
#include "common/utils/uuid.h"

namespace zentra::transport::vmess {

namespace net = common::net;
using net::Task;
using Bytes = std::vector<std::uint8_t>;
using Key16 = std::array<std::uint8_t, 16>;
using Key32 = std::array<std::uint8_t, 32>;

/// The security byte of the request header.
enum class Security : std::uint8_t { AES128CFB = 1, AES128GCM = 3, ChaCha20Poly1305 = 4, None = 5, Zero = 6 };

/// The security a (lower-case) name selects: "auto" is AES-128-GCM.
Result<Security> ParseSecurity(std::string_view name);

inline constexpr std::uint8_t kOptChunkStream = 0x01;
inline constexpr std::uint8_t kOptChunkMasking = 0x04;
inline constexpr std::uint8_t kOptGlobalPadding = 0x08;
inline constexpr std::uint8_t kOptAuthenticatedLength = 0x10;

inline constexpr std::uint8_t kCommandTCP = 0x01;
inline constexpr std::uint8_t kCommandUDP = 0x02;
/// A Mux.Cool (XUDP) session: the header carries no port or address.
inline constexpr std::uint8_t kCommandMux = 0x03;

/// Largest payload of one chunk before sealing.
inline constexpr std::size_t kMaxChunkPayload = 1 << 14;

inline const Error ErrResponseAuth{"vmess: response auth byte mismatch"};
inline const Error ErrChunkTooLarge{"vmess: chunk too large"};
inline const Error ErrHeaderLength{"vmess: response header length out of range"};
inline const Error ErrOpen{"vmess: message authentication failed"};

/// MD5(id ‖ the fixed VMess salt).
Key16 CmdKey(const common::utils::UUID& id);
/// The nested-HMAC key derivation of the AEAD header.
Key32 KDF(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path);
Key16 KDF16(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path);
/// The encrypted authenticated id of a request made at `unix_time`.
Key16 SealEAuID(const Key16& cmd_key, std::int64_t unix_time, std::uint32_t random);
/// FNV-1a, 32 bits.
std::uint32_t FNV1a32(std::span<const std::uint8_t> data);

/// The SHAKE128 stream that masks chunk lengths and picks padding lengths.
class Shake128 {
 public:
  explicit Shake128(std::span<const std::uint8_t> seed);
  std::uint16_t Next16();

 private:
  void Permute();
  std::uint64_t st_[25] = {};
  std::uint8_t out_[168] = {};
  std::size_t pos_ = 168;
};

/// The direction-specific body keys of one request.
struct BodyKeys {
  Key16 key;
  Key16 iv;
};

/// Seals and opens body chunks of one direction.
class ChunkCodec {
 public:
  ChunkCodec(Security sec, std::uint8_t options, const BodyKeys& keys);
  ~ChunkCodec();
  ChunkCodec(const ChunkCodec&) = delete;
  ChunkCodec& operator=(const ChunkCodec&) = delete;

  /// Bytes of the length field.
  std::size_t LengthSize() const;
  std::size_t Overhead() const;
  /// Appends one chunk of `payload` (at most `kMaxChunkPayload` bytes) to `out`.
  Result<void> Seal(std::span<const std::uint8_t> payload, Bytes& out);
  /// Reads a chunk's length field: the padding and the size of the sealed
  /// part that follows (both checked against the chunk limit).
  struct Frame {
    std::size_t sealed;   ///< sealed payload bytes
    std::size_t padding;  ///< random bytes after them
  };
  Result<Frame> OpenLength(std::span<const std::uint8_t> field);
  /// Opens the sealed part in place; the payload length.
  Result<std::size_t> Open(std::span<std::uint8_t> sealed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Where a request goes.
struct Destination {
  std::uint8_t command = kCommandTCP;
  std::string host;  ///< an IP literal is sent as an address, else a name
  std::uint16_t port = 0;
};

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  std::function<std::int64_t()> now{};  ///< unix seconds; the system clock when empty
};

/// The state of one request: its keys and what the response must carry.
struct Session {
  BodyKeys request;
  BodyKeys response;
  std::uint8_t auth = 0;  ///< V
  std::uint8_t options = 0;
  Security security = Security::None;
};

/// A VMess user: id, security and header form; immutable and shared.
class Client {
 public:
  static Result<std::shared_ptr<const Client>> New(std::string_view uuid, std::string_view security,
                                                   int alter_id, ClientOptions opts);

  /// A new request session with fresh keys.
  Session NewSession() const;
  /// The request header of `s` toward `dst` (what goes before the body).
  Result<Bytes> EncodeRequest(const Session& s, const Destination& dst) const;
  /// The same with a fixed time, nonce and padding (tests).
  Result<Bytes> EncodeRequestAt(const Session& s, const Destination& dst, std::int64_t unix_time,
                                std::span<const std::uint8_t, 8> nonce, std::uint32_t eauid_random) const;

  /// Wraps `conn`: the request header goes out with the first write (at once
  /// when `early` is false).
  Task<Result<net::ConnPtr>> StreamConn(net::ConnPtr conn, Destination dst, bool early) const;
  /// The same with a given session (tests, and callers that keep its keys).
  Task<Result<net::ConnPtr>> StreamConnWith(net::ConnPtr conn, Session s, Destination dst, bool early) const;

  const common::utils::UUID& id() const { return id_; }
  Security security() const { return sec_; }
  bool aead() const { return alter_id_ == 0; }

 private:
  common::utils::UUID id_{};
  Key16 cmd_key_{};
  Security sec_ = Security::None;
  int alter_id_ = 0;
  ClientOptions opts_;
};
using ClientPtr = std::shared_ptr<const Client>;

/// The response header a server sends for `s`: auth byte `auth`, no command;
/// `declared_length` other than 0 replaces the true length (AEAD form).
Bytes SealResponseHeader(const Session& s, bool aead, std::uint8_t auth, std::uint16_t declared_length);

/// The response keys of a request's body keys.
BodyKeys ResponseKeys(const BodyKeys& req, bool aead);

// --- Server ---

/// How far a request's time may be from ours, in seconds, either way.
inline constexpr std::int64_t kTimeWindow = 120;

inline const Error ErrInvalidUser{"vmess: invalid user"};
inline const Error ErrReplayed{"vmess: replayed request"};
inline const Error ErrHeaderCheck{"vmess: invalid request header"};

/// The legacy ids a main id derives (the public description's chain of
/// MD5 steps), `count` of them.
std::vector<common::utils::UUID> AlterIDs(const common::utils::UUID& id, int count);

/// A destination as VMess and VLESS requests carry it: port, address type
/// (1 IPv4, 2 domain name with a length byte, 3 IPv6), address.
struct PortAddress {
  std::string host;  ///< an IP literal or a domain name
  std::uint16_t port = 0;
};
/// Bytes the address at the front of `h` takes; none while `h` is too short
/// to tell (`need` is then the bytes that tell); 0 for an unknown type.
std::optional<std::size_t> AddressSize(std::span<const std::uint8_t> h, std::size_t& need);
/// The address at the front of `h`, which holds at least its `AddressSize`.
Result<PortAddress> ParseAddress(std::span<const std::uint8_t> h);
/// Reads one address from `r`, no byte beyond it.
Task<Result<PortAddress>> ReadAddress(net::Conn& r);

/// One accepted user.
struct ServerUser {
  std::string name;
  std::string uuid;  ///< a text that is no UUID names its v5 UUID
  int alter_id = 0;  ///< legacy ids beside the main one; 0: AEAD only
};

/// A request the server read and checked.
struct Request {
  Session session;
  bool aead = true;
  std::uint8_t command = kCommandTCP;
  std::string host;  ///< an IP literal or a domain; empty for the multiplex
  std::uint16_t port = 0;
  std::string user;  ///< the authenticated user's name
};

struct ServerOptions {
  std::function<std::int64_t()> now;  ///< unix seconds; the system clock when empty
};

/// The server side: the users' keys, the seen authenticated ids (AEAD) and
/// body keys (legacy) of the time window, and the legacy ids' hashes of the
/// window, renewed as time moves on. Shared by all connections.
class Server {
 public:
  static Result<std::shared_ptr<Server>> New(const std::vector<ServerUser>& users, ServerOptions opts);
  ~Server();

  /// Reads one request header from `conn` (no byte beyond it) and checks it.
  Task<Result<Request>> ReadRequest(net::Conn& conn);
  /// The body of `r` over `conn`: reads request chunks; the response header
  /// goes out with the first write. `datagrams`: one chunk per read (UDP).
  net::ConnPtr BodyConn(net::ConnPtr conn, const Request& r, bool datagrams = false) const;

  struct State;

 private:
  Server() = default;
  std::int64_t Now() const;
  std::unique_ptr<State> st_;
  ServerOptions opts_;
};
using ServerPtr = std::shared_ptr<Server>;

/// Datagrams of a UDP request over its body stream (owned): one chunk each,
/// always from and to the request's destination.
net::PacketConnPtr NewPacketConn(net::ConnPtr body, net::Addr destination);

}  // namespace zentra::transport::vmess
