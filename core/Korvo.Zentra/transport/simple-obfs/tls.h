#pragma once
// simple-obfs in its TLS form, client side: the first write goes out as a
// TLS 1.2 ClientHello carrying the payload in its session ticket; every later
// write as application-data records. Reading skips the server's fake
// handshake and unwraps the records. Nothing is encrypted here.

#include <span>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/coro/asio.h"

namespace zentra::transport::simple_obfs {

/// Largest payload of one record.
inline constexpr std::size_t kTLSChunkSize = 16384;

class TLSObfs final : public common::buf::ConnWrapper {
 public:
  TLSObfs(common::net::ConnPtr inner, std::string server) : ConnWrapper(std::move(inner)), server_(std::move(server)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  /// Sends `from` in records of at most 16384 bytes; an empty write sends
  /// nothing.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  /// The fake ClientHello record carrying `ticket`, stamped with `unix_time`.
  static Result<std::vector<std::uint8_t>> ClientHello(std::span<const std::uint8_t> ticket, const std::string& server,
                                                       std::uint32_t unix_time);

 private:
  Task<Result<void>> ReadFull(std::span<std::byte> into);

  std::string server_;
  std::size_t remain_ = 0;
  bool first_request_ = true, first_response_ = true;
};

}  // namespace zentra::transport::simple_obfs
