/*
 * Disguises the start of a byte stream as an HTTP/1.1 exchange. Write builds a head with
 * RequestHead and sends it together with the first payload, while Read parses off the response
 * head and hands out whatever body bytes arrived with it. Each direction has its own handshake
 * flag, so neither waits for the other, and once a flag is set that direction goes to the inner
 * connection.
 */
#include "transport/http-obfs/http_obfs.h"

#include <cstring>

#include "common/utils/uuid.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::http_obfs {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr std::size_t kMaxResponseHead = 64 * 1024;

// n is the divisor and must not be zero, so callers rule out empty lists first.
std::size_t Pick(std::size_t n) {
  std::byte b[8] = {};
  common::utils::UnsafeRandRead(b);
  std::uint64_t v;
  std::memcpy(&v, b, 8);
  return static_cast<std::size_t>(v % n);
}

// Bytes a request line or header line cannot hold.
bool Clean(std::string_view s) {
  // A CR or LF would end the line early and let one configured value add further header lines.
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

}  // namespace

Result<std::string> HttpConn::RequestHead(const HTTPConfig& cfg, std::size_t length) {
  if (cfg.Path.empty()) return Fail(ErrPathEmpty);
  const std::string& path = cfg.Path[Pick(cfg.Path.size())];
  std::string host = cfg.Host;
  // A non-empty "Host" list takes priority over cfg.Host; an empty one falls back to it.
  if (auto h = cfg.Headers.find("Host"); h != cfg.Headers.end() && !h->second.empty()) {
    host = h->second[Pick(h->second.size())];
  }
  // A colon is taken as the sign of an IPv6 literal, which needs brackets before a port: "::1"
  // becomes "[::1]:80" and "one.test" becomes "one.test:80".
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:80" : host + ":80";
  const std::string method = cfg.Method.empty() ? "GET" : cfg.Method;
  // A space inside the path or method would split the request line into too many parts, so "/a b"
  // is rejected.
  if (!Clean(authority) || !Clean(path) || path.find(' ') != std::string::npos || !path.starts_with('/') ||
      method.find_first_of(" \r\n") != std::string::npos) {
    return Fail(Errorf("parse \"http://{}{}\": invalid URL", authority, path));
  }
  common::http::Headers headers;
  std::string agent(kUserAgent);
  for (const auto& [key, values] : cfg.Headers) {
    if (key == "Host" || values.empty()) continue;  // an empty list has nothing to pick
    const auto name = common::http::CanonicalHeaderKey(key);
    const auto& value = values[Pick(values.size())];
    if (!Clean(name) || !Clean(value)) return Fail(Errorf("net/http: invalid header field value for \"{}\"", name));
    // Replaces the default agent instead of being stored, which would send the header twice.
    if (name == "User-Agent") {
      agent = value;
      continue;
    }
    headers.Set(name, value);
  }
  // The length covers the first payload only; later writes follow without any framing. The last
  // CRLF is the blank line that ends the head.
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " + agent +
                     "\r\nContent-Length: " + std::to_string(length) + "\r\n" + headers.Write() + "\r\n";
  return head;
}

Task<Result<std::size_t>> HttpConn::Write(std::span<const std::byte> from) {
  if (whandshake_) co_return co_await inner().Write(from);
  auto head = RequestHead(*cfg_, from.size());
  if (!head) co_return Fail(head.error());
  // Head and payload share one buffer and go out in a single inner write: a 150-byte head with 20
  // bytes of payload makes 170.
  std::vector<std::byte> req(head->size() + from.size());
  std::memcpy(req.data(), head->data(), head->size());
  if (!from.empty()) std::memcpy(req.data() + head->size(), from.data(), from.size());
  auto w = co_await inner().Write(req);
  if (!w) co_return Fail(w.error());
  whandshake_ = true;
  // Counts payload bytes only, since the caller knows nothing of the head.
  co_return from.size();
}

Task<Result<std::size_t>> HttpConn::Read(std::span<std::byte> into) {
  if (!rhandshake_) {
    common::http::Reader reader(inner(), kMaxResponseHead);
    auto head = co_await reader.ReadHead();
    if (!head) co_return Fail(head.error());
    rhandshake_ = true;
    // The reader is local, so body bytes it took in beyond the head would be lost with it if they
    // were not moved out here.
    ahead_ = reader.TakeAhead();
    off_ = 0;
  }
  if (off_ < ahead_.size()) {
    // Leftover bytes are served before the inner connection is read, which keeps the order. With
    // 10 left and a 4-byte buffer, three reads return 4, 4 and 2.
    const auto n = std::min(into.size(), ahead_.size() - off_);
    std::memcpy(into.data(), ahead_.data() + off_, n);
    off_ += n;
    if (off_ == ahead_.size()) ahead_ = {}, off_ = 0;
    co_return n;
  }
  co_return co_await inner().Read(into);
}

}  // namespace zentra::transport::http_obfs
