#pragma once
// The TLS record layer of our own core over a stream connection: framing,
// TLS 1.3 and TLS 1.2 AEAD protection, sequence numbers, and the record size
// limit. Exposed so that layers above (REALITY, ShadowTLS) can read and
// write records themselves.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/coro/semaphore.h"
#include "common/net/contract/conn.h"
#include "component/tls/suite.h"

namespace zentra::component::tls::core {

using common::net::Task;

enum ContentType : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr std::size_t kMaxPlaintext = 16384;

/// A record as read: its (inner, once decrypted) type and plaintext.
struct Record {
  std::uint8_t type = 0;
  std::string payload;
};

class RecordLayer {
 public:
  explicit RecordLayer(common::net::Conn& inner) : inner_(inner) {}

  /// Reads one record and opens it with the read keys, when set. Fails on a
  /// bad tag ("tls: bad record MAC"), an oversized record, or the stream's end.
  Task<Result<Record>> Read();
  /// Writes `data` as records of `type`, split at the size limit, sealed
  /// with the write keys when set.
  Task<Result<void>> Write(std::uint8_t type, std::string_view data);
  /// Writes `data` as protected TLS 1.3 records whose fragments have the
  /// lengths in `sizes` (zero padding fills a record the data does not),
  /// then as ordinary records for what is left. Unprotected: as `Write`.
  Task<Result<void>> WriteShaped(std::uint8_t type, std::string_view data, std::vector<std::size_t> sizes);
  /// Writes bytes exactly as given (already framed), in turn with records.
  Task<Result<void>> WriteRaw(std::string_view bytes);
  /// Seals `data` as records of `type` now, behind every record sealed
  /// before, without waiting for a write in progress: they go out with that
  /// write, or with the next write or `Flush`.
  void Queue(std::uint8_t type, std::string_view data);
  /// Sends what `Queue` sealed, once the writes in progress are done.
  Task<Result<void>> Flush();

  /// TLS 1.3 traffic keys from a traffic secret.
  void SetReadSecret13(const Suite& suite, std::string_view secret);
  void SetWriteSecret13(const Suite& suite, std::string_view secret);
  /// TLS 1.2 keys.
  void SetReadKeys12(const Suite& suite, std::string_view key, std::string_view iv);
  void SetWriteKeys12(const Suite& suite, std::string_view key, std::string_view iv);
  bool ReadProtected() const { return read_ != nullptr; }
  bool WriteProtected() const { return write_ != nullptr; }

  /// The version written in plaintext record headers (0x0301 for a first hello).
  void SetPlainVersion(std::uint16_t v) { plain_version_ = v; }
  /// The largest plaintext we send in one record (the peer's record_size_limit).
  void SetWriteLimit(std::size_t n) { write_limit_ = n; }
  /// The first protected record read is tried first with `mask` XORed over
  /// the start of its fragment (a server proving itself this way); the
  /// record as received is tried when that fails.
  void SetFirstReadMask(std::string mask) { first_mask_ = std::move(mask); }
  /// Whether the masked form opened that record; empty before it came.
  std::optional<bool> MaskMatched() const { return mask_matched_; }
  /// The raw bytes of the last handshake record written.
  const std::string& LastHandshakeWritten() const { return last_handshake_; }
  /// Bytes read from the stream but not yet taken as records.
  std::string_view Buffered() const { return std::string_view(buf_).substr(pos_); }
  /// Forgets the first `n` of those bytes (a layer above took them).
  void DropBuffered(std::size_t n) { pos_ = std::min(buf_.size(), pos_ + n); }
  /// The raw bytes of the last record read (header included).
  const std::string& LastRaw() const { return last_raw_; }
  common::net::Conn& Inner() { return inner_; }
  /// Takes the read keys away (later reads are plaintext): the function opens
  /// whole raw records that continue this read direction, telling whether
  /// one did (then the sequence moves on). Empty without read keys.
  std::function<bool(std::string_view raw)> TakeReadOpener();

 private:
  struct Direction {
    std::unique_ptr<Aead> aead;
    std::uint64_t seq = 0;
    bool tls13 = false;
  };
  static bool Open(Direction& d, std::uint8_t type, std::string_view header, std::string_view body, std::string& out);
  Task<Result<void>> FillAtLeast(std::size_t n);
  std::string Seal(std::uint8_t type, std::string_view plain, std::size_t pad = 0);
  // Sends `queue_` until it is empty; the caller holds `write_mu_`.
  Task<Result<void>> SendQueue();

  common::net::Conn& inner_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::string last_raw_;
  std::unique_ptr<Direction> read_;
  std::unique_ptr<Direction> write_;
  std::string first_mask_;
  std::optional<bool> mask_matched_;
  std::string last_handshake_;
  std::uint16_t plain_version_ = 0x0303;
  std::size_t write_limit_ = kMaxPlaintext;
  // Records sealed and not yet sent, in the order of their sequence
  // numbers: whoever holds `write_mu_` sends them.
  std::string queue_;
  std::string in_flight_;  // the bytes being written now
  common::coro::Semaphore write_mu_{1};
};

}  // namespace zentra::component::tls::core
