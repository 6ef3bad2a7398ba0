// http_simple and http_post: the first bytes the client sends travel
// percent-encoded in the path of an HTTP request; the server's first reply
// starts with a response head that is dropped.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/buf/conn.h"
#include "transport/ssr/obfs/obfs.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::ssr::obfs {

namespace net = common::net;

namespace {

// The largest response head gathered before the reply counts as foreign.
constexpr std::size_t kHttpObfsMaxHead = 32768;

// Realistic desktop and mobile browser identities, one picked per request.
const std::vector<std::string>& HttpObfsUserAgents() {
  // Built once on first use and then shared unchanged. The four groups of 191, 45, 9 and 5 make
  // 250 entries.
  static const std::vector<std::string> t = [] {
    std::vector<std::string> out;
    auto version = [](int i) {
      // The first number cycles through 65 to 124. For i = 61 the result is 66.0.4118.223.
      return fmt::format("{}.0.{}.{}", 65 + i % 60, 3325 + (i * 13) % 2000, 162 + i);
    };
    const char* windows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 6.1; Win64; x64", "Windows NT 6.3; Win64; x64",
                             "Windows NT 10.0; WOW64"};
    int i = 0;
    // `i` runs on through the later groups, so they continue the version sequence instead of
    // starting it again.
    for (; out.size() < 191; ++i) {
      out.push_back(fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} Safari/537.36",
                                windows[i % 4], version(i)));
    }
    const char* phones[] = {"Linux; Android 9; SM-G960F", "Linux; Android 10; Pixel 3", "Linux; Android 11; Mi 10",
                            "Linux; Android 8.0.0; SM-G930F", "Linux; Android 12; Pixel 6"};
    for (int k = 0; k < 45; ++k, ++i) {
      out.push_back(fmt::format(
          "Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} Mobile Safari/537.36", phones[k % 5],
          version(i)));
    }
    for (int k = 0; k < 9; ++k, ++i) {
      out.push_back(fmt::format("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} "
                                "Safari/537.36",
                                version(i)));
    }
    for (int k = 0; k < 5; ++k, ++i) {
      out.push_back(fmt::format("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_{}) AppleWebKit/537.36 (KHTML, like "
                                "Gecko) Chrome/{} Safari/537.36",
                                k + 1, version(i)));
    }
    return out;
  }();
  return t;
}

// Empty pieces are kept, and an empty text gives one empty piece. The result therefore has at
// least one entry, which the random pick in Request needs.
std::vector<std::string> HttpObfsSplit(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string HttpObfsReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. Otherwise replacing "\n" with "\r\n" would find
  // its own output and never end. `from` must not be empty, as that matches everywhere.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Must be owned by a shared_ptr, because StreamConn hands a share of it to the connection.
class HTTPObfs final : public Obfs, public std::enable_shared_from_this<HTTPObfs> {
 public:
  HTTPObfs(const Base& base, bool post) : base_(base), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) override;
  const Base& base() const { return base_; }
  bool post() const { return post_; }

 private:
  Base base_;
  bool post_;
};

// The two directions are independent: the first write builds the request, the first read strips
// the response head, and each has its own flag. After that both pass through.
class HTTPObfsConn final : public common::buf::ConnWrapper {
 public:
  HTTPObfsConn(net::ConnPtr c, std::shared_ptr<const HTTPObfs> o) : ConnWrapper(std::move(c)), o_(std::move(o)) {}

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    if (sent_header_) co_return co_await inner().Write(from);
    const auto req = Request(std::span(reinterpret_cast<const std::uint8_t*>(from.data()), from.size()));
    auto w = co_await inner().Write(std::as_bytes(std::span(req)));
    if (!w) co_return Fail(w.error());
    // Set after the write succeeded, so a write following a failed one builds a request again.
    sent_header_ = true;
    // Reports the caller's bytes, not the longer request that carried them.
    co_return from.size();
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    // Body bytes that arrived together with the head are served before the socket is read again.
    if (off_ < left_.size()) {
      const std::size_t n = std::min(into.size(), left_.size() - off_);
      std::memcpy(into.data(), left_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    if (recv_header_) co_return co_await inner().Read(into);
    // The head may come over several reads.
    std::string head;
    std::vector<std::byte> buf(kHttpObfsMaxHead);
    for (;;) {
      // The limit shrinks as the head grows, so the text cannot pass 32768 bytes.
      auto n = co_await inner().Read(std::span(buf).first(kHttpObfsMaxHead - head.size()));
      if (!n) co_return Fail(n.error());
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
      // Searches everything gathered so far, since the blank line may be split between two reads.
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        recv_header_ = true;
        left_.assign(head.begin() + static_cast<std::ptrdiff_t>(end) + 4, head.end());
        off_ = 0;
        break;
      }
      // A full buffer without a blank line ends the connection as EOF.
      if (head.size() >= kHttpObfsMaxHead) co_return Fail(net::ErrEof);
    }
    if (left_.empty()) co_return co_await inner().Read(into);
    // Recurses once at most: `left_` now holds data, so the first branch answers.
    co_return co_await Read(into);
  }

  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

 private:
  std::string Request(std::span<const std::uint8_t> p) const {
    const auto& b = o_->base();
    std::size_t head_len = p.size();
    // Short data goes into the path whole. With IVSize 16 the limit is 110 bytes; from 111 on, 46
    // to 110 bytes are encoded, which is less than the size. The signed type keeps the subtraction
    // from wrapping for small writes.
    if (static_cast<long>(p.size()) - b.IVSize - 30 > 64) {
      head_len = static_cast<std::size_t>(b.IVSize + 30) + tools::RandIntn(65);
    }
    std::string hosts = b.Host, custom;
    // A parameter replaces the host. In "a.com,b.com#X: 1" the part before '#' is the host list
    // and the rest is the custom header text.
    if (!b.Param.empty()) {
      const auto hash = b.Param.find('#');
      if (hash == std::string::npos) {
        hosts = b.Param;
      } else {
        hosts = b.Param.substr(0, hash);
        // Real line breaks are converted first, then the two characters backslash and n, so either
        // spelling can separate headers.
        custom = HttpObfsReplaceAll(HttpObfsReplaceAll(b.Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
      }
    }
    const auto list = HttpObfsSplit(hosts, ',');
    // Picked anew for the request of each connection.
    const auto& host = list[tools::RandIntn(list.size())];
    std::string req = o_->post() ? "POST /" : "GET /";
    static constexpr char kHex[] = "0123456789abcdef";
    // Every byte is encoded, printable or not: 0x1f becomes "%1f".
    for (std::size_t i = 0; i < head_len; ++i) {
      req += '%';
      req += kHex[p[i] >> 4];
      req += kHex[p[i] & 15];
    }
    req += " HTTP/1.1\r\nHost: " + host;
    if (b.Port != 80) req += ":" + std::to_string(b.Port);
    req += "\r\n";
    if (!custom.empty()) {
      // Custom text takes the place of all the default headers below, and this adds the blank line
      // that ends the head.
      req += custom + "\r\n\r\n";
    } else {
      const auto& uas = HttpObfsUserAgents();
      req += "User-Agent: " + uas[tools::RandIntn(uas.size())];
      req += "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
             "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";
      if (o_->post()) {
        static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        req += "Content-Type: multipart/form-data; boundary=";
        for (int i = 0; i < 32; ++i) req += kLetters[tools::RandIntn(62)];
        req += "\r\n";
      }
      req += "DNT: 1\r\nConnection: keep-alive\r\n\r\n";
    }
    // The bytes that did not go into the path follow the blank line unencoded.
    req.append(reinterpret_cast<const char*>(p.data()) + head_len, p.size() - head_len);
    return req;
  }

  std::shared_ptr<const HTTPObfs> o_;
  bool sent_header_ = false;
  bool recv_header_ = false;
  std::string left_;
  // Position of the next unread byte in `left_`; everything was delivered once it equals the size.
  std::size_t off_ = 0;
};

net::ConnPtr HTTPObfs::StreamConn(net::ConnPtr c) { return std::make_unique<HTTPObfsConn>(std::move(c), shared_from_this()); }

}  // namespace

ObfsPtr NewHTTPSimple(const Base& base) { return std::make_shared<HTTPObfs>(base, false); }
ObfsPtr NewHTTPPost(const Base& base) { return std::make_shared<HTTPObfs>(base, true); }

}  // namespace zentra::transport::ssr::obfs
