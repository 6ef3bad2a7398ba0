#pragma once
// The VLESS encryption layer: a hybrid ML-KEM-768 / X25519 handshake against
// the server's static keys, padded to hide its sizes, with optional 0-RTT
// tickets; afterwards every byte travels in records shaped like TLS 1.3
// application data (AES-256-GCM or ChaCha20-Poly1305 under a counter nonce,
// re-keyed when a counter reaches all ones). In mode "random" the record
// headers are masked with an AES-CTR key stream as well.
//
// One instance (client or server) serves every connection of its proxy or
// listener; the connections it makes belong to their callers.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/buf/conn.h"
#include "common/net/contract/conn.h"
#include "component/tls/buffers.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace zentra::transport::vless::encryption {

namespace net = common::net;
using net::Task;
using Bytes = std::vector<std::uint8_t>;

/// A record header that does not decode (callers test for it).
inline const Error ErrInvalidHeader{"invalid header"};
inline const Error ErrNewHandshakeNeeded{"new handshake needed"};

/// Where a handshake draws its secrets (the cryptographic source when empty;
/// tests put fixed bytes here).
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

inline constexpr std::size_t kMaxRecordPlain = 8192;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
using Nonce = std::array<std::uint8_t, kNonceSize>;
/// The all-ones nonce: sealed with explicitly once, and the re-keying trigger.
inline constexpr Nonce kMaxNonce{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

/// One padding rule: with probability p percent a value between min and max.
struct Triple {
  int p = 0, min = 0, max = 0;
  friend bool operator==(const Triple&, const Triple&) = default;
};

/// Parses "p-min-max" items separated by "."; even positions are lengths,
/// odd positions gaps (milliseconds).
Result<void> ParsePadding(std::string_view text, std::vector<Triple>& lens, std::vector<Triple>& gaps);

struct PaddingPlan {
  int total = 0;
  std::vector<int> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
/// Draws a plan from the triples (the defaults when there are no lengths).
PaddingPlan CreatPadding(const std::vector<Triple>& lens, const std::vector<Triple>& gaps);
/// a when a == b, else uniform in [min(a,b), max(a,b)).
std::int64_t RandBetween(std::int64_t a, std::int64_t b);

/// The length of a record header (bytes 3-4 when it starts 17 03 03, else 0),
/// with an error wrapping `ErrInvalidHeader` unless 17 <= length <= 17000.
struct DecodedHeader {
  int length = 0;
  std::optional<Error> error;
};
DecodedHeader DecodeHeader(std::span<const std::uint8_t> h);

/// One direction's AEAD with its 96-bit big-endian counter nonce.
class AEAD {
 public:
  AEAD(std::span<const std::uint8_t> key, bool aes);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;
  /// Seals `plain` into `out` (plain.size() + 16 bytes; may be `plain`
  /// itself). Without `nonce` the counter advances first.
  void Seal(std::uint8_t* out, const Nonce* nonce, std::span<const std::uint8_t> plain,
            std::span<const std::uint8_t> aad);
  /// Opens `sealed` into `out` (sealed.size() - 16 bytes; may alias).
  Result<void> Open(std::uint8_t* out, const Nonce* nonce, std::span<const std::uint8_t> sealed,
                    std::span<const std::uint8_t> aad);
  const Nonce& CurrentNonce() const { return nonce_; }
  bool aes() const { return aes_; }

 private:
  void Increase();
  EVP_CIPHER_CTX* ctx_;
  std::array<std::uint8_t, 32> key_{};
  Nonce nonce_{};
  bool aes_;
  int mode_ = -1;  // 1 sealing, 0 opening, -1 not keyed yet
};
using AEADPtr = std::unique_ptr<AEAD>;

/// AEAD keyed by BLAKE3 derive-key(context = `ctx` as text, material = `key`).
AEADPtr NewAEAD(std::span<const std::uint8_t> ctx, std::span<const std::uint8_t> key, bool aes);

/// An AES-256-CTR key stream.
class CTR {
 public:
  CTR(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  /// XORs the next key stream bytes into `b`.
  void XOR(std::span<std::uint8_t> b);

 private:
  EVP_CIPHER_CTX* ctx_;
};
using CTRPtr = std::unique_ptr<CTR>;
/// AES-256-CTR keyed by BLAKE3 derive-key("VLESS", `key`), started at `iv`.
CTRPtr NewCTR(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

/// Masks the 5-byte record headers on the carrier ("random" mode).
class XorConn final : public common::buf::ConnWrapper {
 public:
  explicit XorConn(net::ConnPtr carrier) : ConnWrapper(std::move(carrier)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  CTRPtr ctr, peer_ctr;
  long out_skip = 0, in_skip = 0;

 private:
  void Walk(std::span<std::uint8_t> p, CTR* ctr, long& skip, std::vector<std::uint8_t>& header);
  std::vector<std::uint8_t> out_header_, in_header_;
  std::vector<std::uint8_t> scratch_;
};

class ClientInstance;

/// An encrypted connection over the carrier (or over an `XorConn`).
class CommonConn final : public common::buf::ConnWrapper, public component::tls::RecordBuffers {
 public:
  CommonConn(net::ConnPtr conn, bool use_aes);
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  // RecordBuffers: the rest of the last record, and what was read ahead.
  bool IsTLS() const override { return false; }
  bool HandshakeComplete() const override { return true; }
  std::uint16_t Version() const override { return 0; }
  net::Conn* RawConn() override { return &inner(); }
  std::size_t DrainDecrypted(std::span<std::byte> into) override;
  std::size_t DrainReceived(std::span<std::byte> into) override;
  bool HasDecrypted() const override { return input_off_ < input_end_; }
  bool HasReceived() const override { return in_off_ < in_end_; }

  bool use_aes;
  std::shared_ptr<ClientInstance> client;  ///< a 0-RTT client until its first valid header
  Bytes united_key;
  std::optional<Bytes> pre_write;
  AEADPtr aead, peer_aead;
  std::optional<Bytes> peer_padding;
  XorConn* xor_conn = nullptr;  ///< the masking layer below, when there is one

 private:
  // At least `n` bytes read ahead in `in_buf_`.
  Task<Result<void>> Need(std::size_t n);
  Bytes in_buf_;  // received, not yet taken as records
  std::size_t in_off_ = 0, in_end_ = 0;
  Bytes raw_input_;  // the plaintext of a record that did not fit the caller's buffer
  std::size_t input_off_ = 0, input_end_ = 0;
  Bytes out_;
};

struct ParsedKeys {
  std::vector<Bytes> keys;
  std::string padding;
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Result<void> Init(const std::vector<Bytes>& keys, std::uint32_t xor_mode, std::uint32_t seconds,
                    std::string_view padding);
  /// Runs the handshake on a freshly dialled carrier (no traffic for 0-RTT).
  Task<Result<std::unique_ptr<CommonConn>>> Handshake(net::ConnPtr conn);

  struct Key {
    bool x25519 = true;
    Bytes bytes;
  };
  std::vector<Key> keys;
  std::vector<std::array<std::uint8_t, 32>> hash32s;
  int relays_length = 0;
  std::uint32_t xor_mode = 0;
  std::uint32_t seconds = 0;
  std::vector<Triple> padding_lens, padding_gaps;

  std::shared_mutex mu;
  std::chrono::system_clock::time_point expire{};
  Bytes pfs_key;  ///< 64 bytes
  std::array<std::uint8_t, 16> ticket{};
  RandomSource random;
};

struct ServerSession {
  Bytes pfs_key;
  std::mutex mu;
  std::set<std::array<std::uint8_t, 32>> nfs_keys;
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  Result<void> Init(const std::vector<Bytes>& keys, std::uint32_t xor_mode, std::int64_t from, std::int64_t to,
                    std::string_view padding);
  /// The server half; `record`, when given, collects every byte read until the
  /// length message authenticates, and is then reset.
  Task<Result<std::unique_ptr<CommonConn>>> Handshake(net::ConnPtr conn, std::optional<Bytes>* record = nullptr);
  Result<void> Close();
  /// One pass of the expiry task for minute `minute` (exposed for tests).
  void ExpireMinute(std::int64_t minute);

  struct Key {
    bool x25519 = true;
    Bytes priv;  ///< X25519 private key, or the ML-KEM decapsulation key
  };
  std::vector<Key> keys;
  std::vector<Bytes> public_keys;
  std::vector<std::array<std::uint8_t, 32>> hash32s;
  int relays_length = 0;
  std::uint32_t xor_mode = 0;
  std::int64_t seconds_from = 0, seconds_to = 0;
  std::vector<Triple> padding_lens, padding_gaps;

  std::shared_mutex mu;
  bool closed = false;
  std::map<std::int64_t, std::array<std::uint8_t, 16>> lasts;
  std::vector<std::array<std::uint8_t, 16>> tickets;
  std::map<std::array<std::uint8_t, 16>, std::shared_ptr<ServerSession>> sessions;
  RandomSource random;

 private:
  static Task<void> ExpiryTask(std::weak_ptr<ServerInstance> self, std::shared_ptr<boost::asio::steady_timer> timer);
  std::once_flag task_started_;
  std::weak_ptr<boost::asio::steady_timer> timer_;
};

/// The client of an `encryption` text; none for empty or "none".
Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text);
/// The server of a `decryption` text; none for empty or "none".
Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text);

/// Whether AES-GCM runs in hardware here (AES and carry-less multiply).
bool HasAESGCMHardware();

}  // namespace zentra::transport::vless::encryption
