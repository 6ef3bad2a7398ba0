#pragma once
// The AEAD stream of Shadowsocks: each direction starts with its salt, then
// carries chunks of a sealed 2-byte length and the sealed payload (at most
// 0x3FFF bytes), nonces counting up from zero per direction. And the AEAD
// datagram: salt, then the payload sealed under the all-zero nonce.

#include <cstdint>
#include <optional>
#include <span>

#include "common/buf/conn.h"
#include "common/coro/asio.h"
#include "common/net/contract/gather.h"
#include "common/net/packet/packet.h"
#include "common/pool/buffer_pool.h"
#include "transport/shadowsocks/shadowaead/cipher.h"
#include "transport/shadowsocks/shadowaead/replay.h"

namespace zentra::transport::shadowsocks::shadowaead {

/// Largest payload of one chunk, also the mask of a received length.
inline constexpr std::size_t kPayloadSizeMask = 0x3FFF;

inline const Error ErrZeroChunk{"zero chunk"};
inline const Error ErrShortPacket{"short packet"};
inline const Error ErrShortBuffer{"short buffer"};
/// A stream that starts with a salt seen before.
inline const Error ErrRepeatedSalt{"repeated salt detected"};

/// Wraps `inner`: what is written goes out sealed, what is read is opened.
/// Nothing is sent or read before the first write or read. A received length
/// is masked to 0x3FFF, so no chunk ever needs more than a fixed buffer. One
/// reading and one writing task may run at once.
class Conn final : public common::buf::ConnWrapper, public common::net::GatherWriter {
 public:
  Conn(common::net::ConnPtr inner, CipherPtr cipher);

  /// Opens whole chunks into `into` (several when they are already here and
  /// fit); a chunk larger than `into` is kept and handed out over later reads.
  /// A chunk announcing length 0 (an end mark) fails with `ErrZeroChunk`,
  /// once; later reads continue behind it.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  /// Seals `from` into chunks; an empty write sends a lone zero-length chunk
  /// header (2 + 16 bytes).
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// Seals the pieces as `Write` seals their bytes laid end to end, chunk by
  /// chunk from the pieces themselves.
  Task<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  const Cipher& cipher() const { return *cipher_; }
  /// Each read hands out at most one chunk: for protocols whose chunks are
  /// datagrams.
  void SetOneChunkPerRead(bool on) { one_chunk_ = on; }
  /// The server side's replay filter: the peer's salt must be new (else reads
  /// fail with `ErrRepeatedSalt`), and this side's salt is recorded.
  void SetSaltFilter(std::shared_ptr<SaltFilter> f) { filter_ = std::move(f); }

 private:
  Task<Result<void>> Fill();
  Task<Result<std::size_t>> WritePieces(std::span<const std::span<const std::byte>> pieces);

  CipherPtr cipher_;
  std::shared_ptr<SaltFilter> filter_;
  // Sending half.
  AEADPtr enc_;
  std::uint8_t wnonce_[32] = {};
  common::pool::PooledBuffer batch_out_;  // the room of large writes, once one came
  // Receiving half: sealed bytes read ahead in `in_` [start_, end_), and
  // opened bytes not yet handed out [pending_, pending_end_).
  AEADPtr dec_;
  std::uint8_t rnonce_[32] = {};
  common::pool::PooledBuffer in_;
  std::size_t start_ = 0, end_ = 0;
  std::size_t pending_ = 0, pending_end_ = 0;
  std::optional<std::size_t> chunk_len_;  // opened length of the chunk being read
  std::optional<Error> err_;              // a failure met after bytes were handed out
  bool one_chunk_ = false;
  bool zero_pending_ = false;  // an end mark read behind handed-out bytes
};

/// Builds one datagram of `plain` at the start of `dst`; the used part.
Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plain,
                                     const Cipher& cipher);
/// Opens the datagram `pkt` into `dst`; the plaintext part of `dst`. `dst` may
/// be `pkt` itself shifted by the salt (opening in place).
Result<std::span<std::uint8_t>> Unpack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> pkt,
                                       const Cipher& cipher);

/// Wraps a packet connection: every datagram sent is packed, every datagram
/// received unpacked.
class PacketConn final : public common::net::packet::ForwardEnhancePacketConn {
 public:
  PacketConn(common::net::packet::EnhancePacketConnPtr inner, CipherPtr cipher)
      : ForwardEnhancePacketConn(std::move(inner)), cipher_(std::move(cipher)) {}

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const common::net::Addr& to) override;
  Task<Result<common::net::Received>> ReadFrom(std::span<std::byte> into) override;
  Task<common::net::packet::WaitRead> WaitReadFrom() override;

 private:
  CipherPtr cipher_;
};

}  // namespace zentra::transport::shadowsocks::shadowaead
