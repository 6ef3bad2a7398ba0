#pragma once
// The stream-cipher connection and datagram forms of Shadowsocks: the
// sender's IV, then every byte XORed with the keystream; a datagram carries
// its own IV.

#include <array>
#include <cstdint>
#include <span>

#include "common/buf/conn.h"
#include "common/coro/asio.h"
#include "common/net/packet/packet.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace zentra::transport::shadowsocks::shadowstream {

inline const Error ErrShortPacket{"short packet"};
inline const Error ErrShortBuffer{"short buffer"};

/// Wraps `inner`; nothing is sent or read before the first write or read.
/// One reading and one writing task may run at once.
class Conn final : public common::buf::ConnWrapper {
 public:
  Conn(common::net::ConnPtr inner, CipherPtr cipher) : ConnWrapper(std::move(inner)), cipher_(std::move(cipher)) {}

  /// The first read takes the peer's IV whole first.
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  /// The first write sends this side's IV in a write of its own; the data
  /// follow in writes of at most 2048 bytes.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  /// The IV this side sends (or will send) first; drawn once and kept.
  Result<std::span<const std::uint8_t>> ObtainWriteIV();
  /// The peer's IV, read from the connection when it has not come yet.
  Task<Result<std::span<const std::uint8_t>>> ObtainReadIV();

 private:
  CipherPtr cipher_;
  StreamPtr enc_, dec_;
  Bytes write_iv_, read_iv_;
  std::array<std::uint8_t, 2048> write_buf_;
};

/// One datagram of `plain` at the start of `dst`: the used part.
Result<std::span<std::uint8_t>> Pack(std::span<std::uint8_t> dst, std::span<const std::uint8_t> plain,
                                     const Cipher& cipher);
/// Deciphers `pkt` in place; the payload part of it.
Result<std::span<std::uint8_t>> UnpackInplace(std::span<std::uint8_t> pkt, const Cipher& cipher);

/// Wraps a packet connection: every datagram is packed and unpacked.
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

}  // namespace zentra::transport::shadowsocks::shadowstream
