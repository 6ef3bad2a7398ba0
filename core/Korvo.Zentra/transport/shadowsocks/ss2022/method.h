#pragma once
// The Shadowsocks 2022 methods ("2022-blake3-*"), client and server: base64
// pre-shared keys (several for identity headers, AES methods only), BLAKE3
// session subkeys, TCP streams of a sealed fixed and variable header and
// chunks of up to 65535 bytes, UDP packets with a session id and packet id,
// timestamps checked against the engine clock, a salt pool and per-session
// sliding windows against replays.
//
// Plaintext forms match the classic methods: a client stream's first write
// and a server stream's first read are the destination in SOCKS address
// form followed by the first payload; datagrams carry the SOCKS address in
// front of the payload both ways.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <deque>
#include <vector>

#include "common/net/contract/conn.h"
#include "common/net/packet/packet.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace zentra::transport::shadowsocks::ss2022 {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline const Error ErrMissingPassword{"missing password"};
inline const Error ErrMissingPSK{"missing psk"};
inline const Error ErrEIHNotAES{"Shadowsocks 2022 EIH support only available in AES ciphers"};
inline const Error ErrBadTimestamp{"bad timestamp"};
inline const Error ErrBadHeaderType{"bad header type"};
inline const Error ErrBadRequestSalt{"bad request salt"};
inline const Error ErrSaltNotUnique{"salt not unique"};
inline const Error ErrNoPadding{"no padding or payload"};
inline const Error ErrBadPadding{"bad padding length"};
inline const Error ErrPacketReplay{"packet id replayed"};
inline const Error ErrBadSession{"bad session id"};
inline const Error ErrShortPacket2022{"short packet"};
inline const Error ErrBadAddress{"bad destination address"};

/// How far a peer's clock may be from ours.
inline constexpr std::chrono::seconds kMaxTimeDiff{30};
/// How long a server remembers request salts.
inline constexpr std::chrono::seconds kSaltLifetime{60};
/// Largest payload of one chunk and the largest padding of a request.
inline constexpr std::size_t kMaxChunk = 65535;
inline constexpr std::size_t kMaxPadding = 900;

enum class Family { AesGcm, AesCcm, Chacha20, Chacha8 };

/// The request salts a server has seen within their lifetime: an exact set.
class SaltPool {
 public:
  /// Records `salt` at `now`; false when it is still remembered.
  bool CheckAndAdd(std::span<const std::uint8_t> salt, std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> seen_;
  std::deque<std::pair<std::chrono::system_clock::time_point, std::string>> order_;
};

/// A sliding window of packet ids (the last 1024 below the highest seen).
class ReplayWindow {
 public:
  bool Check(std::uint64_t id) const;
  void Add(std::uint64_t id);

 private:
  static constexpr std::uint64_t kBits = 1024;
  bool any_ = false;
  std::uint64_t last_ = 0;
  std::uint64_t bits_[kBits / 64] = {};
};

class Method : public std::enable_shared_from_this<Method> {
 public:
  /// Whether `name` is one of the six 2022 method names.
  static bool Known(std::string_view name);
  /// The client side: `password` is one or more base64 keys joined by ":".
  /// Fails with "missing password", "decode key: ...", "bad key length,
  /// required N, got M" or the EIH refusal.
  static Result<std::shared_ptr<const Method>> NewClient(std::string_view name, std::string_view password,
                                                         Clock clock);
  /// The server side with one key: "missing psk", "decode psk: ...".
  static Result<std::shared_ptr<const Method>> NewServer(std::string_view name, std::string_view psk, Clock clock);

  /// A client stream: its first write is the SOCKS address and first payload.
  common::net::ConnPtr ClientConn(common::net::ConnPtr c) const;
  /// A server stream: its first read yields the SOCKS address and first
  /// payload. A request that fails to open, is stale or replayed is drained
  /// (bounded by the caller's read deadline) and then refused.
  common::net::ConnPtr ServerConn(common::net::ConnPtr c) const;
  /// Client datagrams to the server, one session per connection.
  common::net::packet::EnhancePacketConnPtr ClientPacketConn(common::net::packet::EnhancePacketConnPtr pc) const;
  /// Server datagrams; replies go to the session their client address last
  /// used.
  common::net::packet::EnhancePacketConnPtr ServerPacketConn(common::net::packet::EnhancePacketConnPtr pc) const;

  // The pieces of the wire format, for the connections and for vectors.
  const std::string& Name() const { return name_; }
  Family family() const { return family_; }
  std::size_t KeySize() const { return key_size_; }
  const Bytes& UserKey() const { return keys_.back(); }
  std::chrono::system_clock::time_point Now() const { return clock_(); }
  std::int64_t NowUnix() const;
  bool Fresh(std::int64_t unix_seconds) const;
  /// BLAKE3 derive-key "shadowsocks 2022 session subkey" over key ‖ salt.
  Bytes SessionKey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) const;
  /// The stream AEAD under a session subkey.
  Result<shadowaead::AEADPtr> StreamAEAD(std::span<const std::uint8_t> subkey) const;
  /// The TCP identity headers for `salt` (empty with one key).
  Bytes IdentityHeaders(std::span<const std::uint8_t> salt) const;
  /// salt ‖ identity headers ‖ sealed fixed header ‖ sealed variable header.
  /// The sealing AEAD comes back for the chunks that follow (nonce 2 next).
  Result<Bytes> SealRequest(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> socks_addr,
                            std::span<const std::uint8_t> payload, std::span<const std::uint8_t> padding,
                            std::int64_t unix_seconds, shadowaead::AEADPtr* aead) const;
  /// The AEAD of a UDP session's body, by session id (AES methods).
  using SessionAEAD = std::function<shadowaead::AEAD*(std::uint64_t session_id)>;
  /// One UDP packet around `body` (what follows the session and packet id)
  /// for session `session_id`; identity headers only when `client` is set.
  /// `session_aead` may be null (then made from the session id); `nonce24`
  /// is used by the ChaCha methods.
  Result<Bytes> SealPacket(std::uint64_t session_id, std::uint64_t packet_id, std::span<const std::uint8_t> body,
                           bool client, std::span<const std::uint8_t> nonce24, shadowaead::AEAD* session_aead) const;
  struct OpenedPacket {
    std::uint64_t session_id = 0, packet_id = 0;
    std::span<std::uint8_t> body;
  };
  /// Opens one packet (without identity headers) in place.
  Result<OpenedPacket> OpenPacket(std::span<std::uint8_t> pkt, const SessionAEAD& aead_for) const;

  std::shared_ptr<SaltPool> salts() const { return salts_; }

 private:
  Method() = default;
  std::string name_;
  Family family_ = Family::AesGcm;
  std::size_t key_size_ = 16;
  std::vector<Bytes> keys_;  // identity keys in order, the user key last
  Clock clock_;
  std::shared_ptr<SaltPool> salts_;
};
using MethodPtr = std::shared_ptr<const Method>;

/// Big-endian helpers of the wire format.
void PutU16(std::uint8_t* p, std::uint16_t v);
void PutU64(std::uint8_t* p, std::uint64_t v);
std::uint16_t GetU16(const std::uint8_t* p);
std::uint64_t GetU64(const std::uint8_t* p);

}  // namespace zentra::transport::shadowsocks::ss2022
