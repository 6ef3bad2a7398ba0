#pragma once
// simple-obfs in its HTTP form, client side: the first write goes out as the
// body of an HTTP/1.1 WebSocket upgrade request, and the server's response
// head is stripped from the first read. Everything after passes unchanged.

#include <string>

#include "common/buf/conn.h"
#include "common/coro/asio.h"
#include "common/pool/buffer_pool.h"

namespace zentra::transport::simple_obfs {

class HTTPObfs final : public common::buf::ConnWrapper {
 public:
  /// `port` is the proxy server's port text; the Host header carries it
  /// unless it is exactly "80".
  HTTPObfs(common::net::ConnPtr inner, std::string host, std::string port)
      : ConnWrapper(std::move(inner)), host_(std::move(host)), port_(std::move(port)) {}

  /// The first read takes the response head, which must arrive within that
  /// one read (else the stream reads as ended).
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  /// The request head that carries a first payload of `length` bytes.
  static Result<std::string> RequestHead(const std::string& host, const std::string& port, std::size_t length);

 private:
  std::string host_, port_;
  common::pool::PooledBuffer buf_;  // response bytes read past the head
  std::size_t offset_ = 0, end_ = 0;
  bool first_request_ = true, first_response_ = true;
};

}  // namespace zentra::transport::simple_obfs
