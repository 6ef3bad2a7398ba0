#pragma once
// Snappy compression between the multiplexer and the KCP session, in the
// snappy framing format: a stream identifier chunk, then chunks of at most
// 64 KiB of input, each compressed (type 0) or stored (type 1) behind the
// masked CRC-32C of its input. Every write goes out whole at once.

#include <cstdint>
#include <span>
#include <vector>

#include "common/net/contract/conn.h"

namespace zentra::transport::kcptun {

/// CRC-32C (Castagnoli) of `data`, continuing from `crc`.
std::uint32_t Crc32c(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

/// Appends the framed form of `data` to `out` (with the stream identifier
/// first when `first`).
void AppendSnappyFrames(std::span<const std::uint8_t> data, bool first, std::vector<std::uint8_t>& out);

/// Decodes the framing format as it arrives.
class SnappyReader {
 public:
  /// Bytes from the wire; false on a malformed stream.
  bool Feed(std::span<const std::uint8_t> data);
  /// Decoded bytes ready to take.
  std::vector<std::uint8_t>& Ready() { return ready_; }

 private:
  bool Chunk(std::uint8_t type, std::span<const std::uint8_t> body);
  std::vector<std::uint8_t> pending_, ready_;
  bool seen_id_ = false;
};

/// A connection that compresses.
class CompStream final : public common::net::Conn, public common::net::Wrapper {
 public:
  explicit CompStream(common::net::ConnPtr conn) : conn_(std::move(conn)) {}
  common::net::Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  common::net::Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Result<void> Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(common::net::Deadline at) override { return conn_->SetDeadline(at); }
  Result<void> SetReadDeadline(common::net::Deadline at) override { return conn_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(common::net::Deadline at) override { return conn_->SetWriteDeadline(at); }
  common::net::Layer* Upstream() const override { return conn_.get(); }

 private:
  common::net::ConnPtr conn_;
  SnappyReader reader_;
  std::size_t ready_off_ = 0;
  std::vector<std::byte> in_buf_ = std::vector<std::byte>(65536);
  std::vector<std::uint8_t> out_buf_;
  bool wrote_id_ = false;
};

}  // namespace zentra::transport::kcptun
