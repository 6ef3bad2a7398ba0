#pragma once
// The HTTP obfuscation carrier: the stream starts as one plain HTTP/1.1
// request whose body is the first write, and the head of the response that
// comes back is skipped; after that both directions pass unchanged.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/buf/conn.h"
#include "common/http/http.h"

namespace zentra::transport::http_obfs {

namespace net = common::net;
using net::Task;

struct HTTPConfig {
  std::string Method;  ///< empty: "GET"
  std::string Host;    ///< used when the headers name no "Host"
  std::vector<std::string> Path;  ///< candidates, each beginning with "/"
  std::map<std::string, std::vector<std::string>> Headers;  ///< name -> candidate values
};

inline const Error ErrPathEmpty{"path is empty"};

class HttpConn final : public common::buf::ConnWrapper {
 public:
  HttpConn(net::ConnPtr inner, std::shared_ptr<const HTTPConfig> cfg) : ConnWrapper(std::move(inner)), cfg_(std::move(cfg)) {}

  /// The first write sends the request with the bytes as its body.
  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override;
  /// The first read skips the response head (any status).
  Task<Result<std::size_t>> Read(std::span<std::byte> into) override;
  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

  /// The request head for a first payload of `length` bytes, with random
  /// picks among the configured paths, hosts and header values.
  static Result<std::string> RequestHead(const HTTPConfig& cfg, std::size_t length);

 private:
  std::shared_ptr<const HTTPConfig> cfg_;
  bool whandshake_ = false;
  bool rhandshake_ = false;
  std::string ahead_;  // response bytes read past the head
  std::size_t off_ = 0;
};

}  // namespace zentra::transport::http_obfs
