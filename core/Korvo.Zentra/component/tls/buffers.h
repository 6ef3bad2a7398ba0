#pragma once
// A capability of record-protected connections (our TLS connections and the
// VLESS encryption layer): what a layer above needs to step past the record
// protection once both peers agreed to — the handshake state, the version,
// the connection beneath, and the bytes the layer holds: decrypted but not
// yet read, and received but not yet decrypted.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/net/contract/conn.h"

namespace zentra::component::tls {

class RecordBuffers {
 public:
  virtual ~RecordBuffers() = default;
  /// True for a TLS connection (whose version and handshake a caller checks).
  virtual bool IsTLS() const = 0;
  virtual bool HandshakeComplete() const = 0;
  /// The negotiated protocol version (0x0304 for TLS 1.3); 0 when not TLS.
  virtual std::uint16_t Version() const = 0;
  /// The connection beneath the record protection.
  virtual common::net::Conn* RawConn() = 0;
  /// Moves up to `into.size()` held decrypted bytes out; the count moved.
  virtual std::size_t DrainDecrypted(std::span<std::byte> into) = 0;
  /// Moves up to `into.size()` held received, undecrypted bytes out.
  virtual std::size_t DrainReceived(std::span<std::byte> into) = 0;
  virtual bool HasDecrypted() const = 0;
  virtual bool HasReceived() const = 0;
};

/// A capability of record-protected connections: one write of a head and
/// a body that goes out exactly as the write of the two joined would (the
/// same records, the same flushes), without the caller joining them first.
class HeadBodyWriter {
 public:
  virtual ~HeadBodyWriter() = default;
  virtual common::net::Task<Result<std::size_t>> WriteHeadBody(std::span<const std::byte> head,
                                                              std::span<const std::byte> body) = 0;
};

}  // namespace zentra::component::tls
