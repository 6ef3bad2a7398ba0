/*
 * Wraps a stream so that its opening exchange looks like an HTTP WebSocket upgrade. The first
 * Write puts a request head before the payload and sends both together; the first Read drops
 * everything up to the blank line and hands out what follows. One flag per direction marks that
 * step as done, after which calls go straight to the inner connection, once any buffered bytes are
 * used up.
 */
#include "transport/simple-obfs/http.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/base64/base64.h"
#include "common/utils/crypto_rand.h"
#include "common/utils/uuid.h"

namespace zentra::transport::simple_obfs {

namespace net = common::net;

namespace {

// Bytes of the first response read at once.
constexpr std::size_t kFirstRead = 32768;

// A host that fits between "http://" and "/" of a URL.
bool ValidHost(std::string_view h) {
  // Bytes above 0x7f pass, as does an empty host; the space, control bytes and URL delimiters
  // refused here include CR and LF, which would otherwise break into the header lines.
  for (unsigned char c : h) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || c == '%') return false;
  }
  return true;
}

}  // namespace

Result<std::string> HTTPObfs::RequestHead(const std::string& host, const std::string& port, std::size_t length) {
  if (!ValidHost(host)) return Fail(Errorf("parse \"http://{}/\": invalid character in host name", host));
  std::uint8_t key[16];
  if (auto r = common::utils::CryptoRandom(key); !r) return Fail(r.error());
  std::byte pick[2] = {};
  common::utils::UnsafeRandRead(pick);
  // The remainders give a minor version of 0 to 53 and a patch of 0 or 1, so a pick of 60 and 3
  // reads as curl/7.6.1.
  const int minor = static_cast<int>(pick[0]) % 54;
  const int patch = static_cast<int>(pick[1]) % 2;
  std::string head = "GET / HTTP/1.1\r\nHost: ";
  head += port == "80" ? host : host + ":" + port;
  head += "\r\nUser-Agent: curl/7." + std::to_string(minor) + "." + std::to_string(patch) + "\r\n";
  if (length > 0) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: Upgrade\r\nSec-Websocket-Key: ";
  head += common::base64::Encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key),
                                 common::base64::Encoding::URL);
  head += "\r\nUpgrade: websocket\r\n\r\n";
  return head;
}

Task<Result<std::size_t>> HTTPObfs::Write(std::span<const std::byte> from) {
  if (!first_request_) co_return co_await inner().Write(from);
  auto head = RequestHead(host_, port_, from.size());
  if (!head) co_return Fail(head.error());
  // Head and payload are joined so that they leave in a single write.
  std::vector<std::byte> req(head->size() + from.size());
  std::memcpy(req.data(), head->data(), head->size());
  if (!from.empty()) std::memcpy(req.data() + head->size(), from.data(), from.size());
  first_request_ = false;
  auto w = co_await inner().Write(req);
  if (!w) co_return Fail(w.error());
  co_return from.size();
}

Task<Result<std::size_t>> HTTPObfs::Read(std::span<std::byte> into) {
  // Bytes that came with the response head go out before anything new is read. If 150 bytes
  // arrived with the blank line at 100, offsets 104 to 149 are served here, over several calls if
  // `into` is small.
  if (offset_ < end_) {
    const std::size_t n = std::min(into.size(), end_ - offset_);
    std::memcpy(into.data(), buf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == end_) buf_.Reset();
    co_return n;
  }
  if (!first_response_) co_return co_await inner().Read(into);
  buf_ = common::pool::PooledBuffer(kFirstRead);
  auto n = co_await inner().Read(std::span(buf_.data(), kFirstRead));
  if (!n) {
    buf_.Reset();
    co_return Fail(n.error());
  }
  const std::string_view got(reinterpret_cast<const char*>(buf_.data()), *n);
  const auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    buf_.Reset();
    co_return Fail(net::ErrEof);
  }
  first_response_ = false;
  offset_ = head_end + 4;
  end_ = *n;
  if (offset_ == end_) {
    // The head came alone: the payload follows in later reads.
    buf_.Reset();
    offset_ = end_ = 0;
    co_return co_await inner().Read(into);
  }
  // The offsets now span the payload, so this second call ends in the copy branch above.
  co_return co_await Read(into);
}

}  // namespace zentra::transport::simple_obfs
