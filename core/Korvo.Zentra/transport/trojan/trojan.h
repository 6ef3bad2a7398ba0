#pragma once
// The Trojan wire format: the credential of a password, the request header
// that opens a stream, and the frames that carry UDP datagrams over it.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "common/buf/conn.h"
#include "common/coro/semaphore.h"
#include "common/net/contract/conn.h"
#include "common/net/contract/forward_conn.h"
#include "common/net/packet/packet.h"
#include "transport/socks5/socks5.h"

namespace zentra::transport::trojan {

namespace net = common::net;
using net::Task;

inline constexpr std::size_t kKeyLength = 56;
/// The largest payload of one UDP frame.
inline constexpr std::size_t kMaxPacketSize = 8192;

enum Command : std::uint8_t { kCommandTCP = 1, kCommandUDP = 3, kCommandMux = 0x7f };

inline const Error ErrReadAddr{"read addr error"};
inline const Error ErrParseAddr{"parse addr error"};
inline const Error ErrReadLength{"read length error"};
inline const Error ErrPacketInvalid{"packet invalid"};
inline const Error ErrReadCRLF{"read crlf error"};
inline const Error ErrReadPacket{"read packet error"};

using Key56 = std::array<std::uint8_t, kKeyLength>;

/// The credential: lower-case hexadecimal SHA-224 of the password.
Key56 Key(std::string_view password);

/// The header bytes: credential, CR LF, command, SOCKS address, CR LF.
std::vector<std::uint8_t> Header(const Key56& key, std::uint8_t command, std::span<const std::uint8_t> socks_addr);
/// Writes the header in one write.
Task<Result<void>> WriteHeader(net::Conn& w, const Key56& key, std::uint8_t command,
                               std::span<const std::uint8_t> socks_addr);

/// A stream whose header leaves together with the first write (or alone,
/// before the first read), so the request costs no packet of its own. The
/// header goes out once, ahead of all data, even when a read and a write
/// start together.
class HeaderConn final : public common::buf::ConnWrapper, public net::HandshakeWaiter {
 public:
  HeaderConn(net::ConnPtr inner, std::vector<std::uint8_t> header)
      : ConnWrapper(std::move(inner)), header_(std::move(header)) {}
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  /// A relay hands its first bytes to the first write, with the header.
  bool NeedHandshake() const override { return !sent_; }

 private:
  // Sends the header, alone or ahead of `payload`, unless it already went.
  // False when it already had.
  Task<Result<bool>> SendHeader(std::span<const std::byte> payload);
  std::vector<std::uint8_t> header_;
  bool sent_ = false;
  common::coro::Semaphore header_mu_{1};  // held while the header goes out
};

/// Writes `payload` as frames of at most 8192 bytes, each in one write. A
/// single frame reports the bytes of the whole frame; several report the
/// payload written (up to the failed frame's start plus what its write gave).
Task<Result<std::size_t>> WritePacket(net::Conn& w, std::span<const std::uint8_t> socks_addr,
                                      std::span<const std::uint8_t> payload);

struct PacketRead {
  net::Addr from;
  std::size_t n = 0;       ///< payload bytes delivered into the buffer
  std::size_t remain = 0;  ///< bytes of the frame still on the stream
};
/// Reads one frame header and as much of its payload as `buf` holds. `buf`
/// serves as scratch for the address too, so it needs at least 259 bytes.
Task<Result<PacketRead>> ReadPacket(net::Conn& r, std::span<std::byte> buf);

/// Datagrams as frames over one stream (owned). Reads are serialised, so two
/// readers never interleave inside a frame.
class PacketConn final : public net::ForwardConn<net::packet::EnhancePacketConn> {
 public:
  using ForwardConn::ForwardConn;

  /// A frame addressed by a name fails with `ErrParseAddr`.
  Task<Result<net::Received>> ReadFrom(std::span<std::byte> into) override;
  /// The next frame whole, in a pooled block of `kReadBlockSize` bytes. A
  /// frame addressed by a name comes with that name as its host; a frame of
  /// length 0 gives no data; one declaring more than the block holds is read
  /// and dropped, and the frame after it is returned. Stream errors come as
  /// the stream gave them.
  Task<net::packet::WaitRead> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const net::Addr& to) override;
  net::Conn& Stream() { return *inner_; }

 private:
  Task<Result<net::Received>> ReadFromLocked(std::span<std::byte> into);
  Task<net::packet::WaitRead> WaitReadLocked();
  // What is left of a frame that did not fit the reader's buffer.
  std::size_t remain_ = 0;
  net::Addr r_addr_;
  common::coro::Semaphore read_mu_{1};
};

// --- Server ---

inline const Error ErrUnknownCommand{"unknown command"};

/// Reads the credential and the two bytes after it (not checked).
Task<Result<Key56>> ReadKey(net::Conn& r);

/// What a request asks for, as a server reads it.
struct Request {
  std::uint8_t command = 0;
  socks5::Addr target;  ///< SOCKS form
};
/// Reads the command and the target; `top_level` also reads the two bytes
/// after the target (not checked), which a multiplexed stream lacks. An
/// unknown command is `ErrUnknownCommand`.
Task<Result<Request>> ReadRequest(net::Conn& r, bool top_level);

}  // namespace zentra::transport::trojan
