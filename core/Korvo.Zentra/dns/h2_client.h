#pragma once
// A small HTTP/2 client over one engine connection (nghttp2): one request at
// a time, the session kept for the next one. DNS over HTTPS uses it when TLS
// settles on "h2".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/net/contract/conn.h"

namespace zentra::dns {

struct H2Response {
  int status = 0;
  std::string body;
};

class H2Client {
 public:
  /// Takes `conn` (TLS with "h2" agreed) over.
  explicit H2Client(common::net::ConnPtr conn);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  /// One GET of `path` (with its query) on `authority`; the body is bounded
  /// by `max_body` ("http2: body too large").
  common::net::Task<Result<H2Response>> Get(std::string scheme, std::string authority, std::string path,
                                            std::vector<std::pair<std::string, std::string>> headers,
                                            std::size_t max_body);
  /// Sends a PING and reads until its acknowledgement (the caller bounds
  /// the wait through the connection's deadline).
  common::net::Task<Result<void>> Ping();
  /// When the last frame arrived (or the client was made).
  std::chrono::steady_clock::time_point LastFrame() const;
  /// False once the session or its connection failed or was closed.
  bool Usable() const;
  common::net::Conn& Conn() { return *conn_; }
  void Close();

  struct State;

 private:
  // Sends what the session has queued and feeds it what arrives until
  // `finished` holds.
  common::net::Task<Result<void>> Pump(std::function<bool()> finished);

  common::net::ConnPtr conn_;
  std::unique_ptr<State> s_;
};

}  // namespace zentra::dns
