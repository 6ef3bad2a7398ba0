#include "component/http/http.h"

#include <atomic>
#include <chrono>

#include "common/base64/base64.h"
#include "common/http/url.h"
#include "common/net/ctxguard/context_conn.h"
#include "common/strings/strings.h"
#include "component/dialer/dialer.h"
#include "component/tls/conn.h"
#include "listener/portforward/portforward.h"
#include "common/xsync/atomic_shared.h"

namespace zentra::component::http {
namespace {

namespace net = common::net;
namespace strings = common::strings;
using common::http::Headers;
using common::http::Url;
using namespace std::chrono_literals;

constexpr auto kTLSHandshakeTimeout = 10s;
constexpr std::size_t kMaxResponseHead = 1 << 20;

zentra::common::xsync::AtomicShared<const std::string> g_ua{std::make_shared<const std::string>()};

// "GET" -> "Get", the form errors name the method in.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return {};
  return std::string(method.substr(0, 1)) + strings::Lower(method.substr(1));
}

Error UrlError(std::string_view method, const Url& url, const Error& cause) {
  return Errorf("{} \"{}\": {}", ErrorOp(method), url.Redacted(), cause);
}

// A parse error names the URL, which may carry credentials: only the reason
// after it is kept (and not the error itself, whose text holds the URL).
Error RedactParseError(const Error& err) {
  const std::string& text = err.Text();
  const auto cut = text.rfind("\": ");
  return Error(cut == std::string::npos ? "parse URL: invalid URL" : "parse URL: " + text.substr(cut + 3));
}

// Whether credentials for `from` may follow a redirect to `to`: the same host
// or one of its subdomains.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  const std::string a = strings::Lower(from), b = strings::Lower(to);
  if (a == b) return true;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

// A connection to `host_port`: into the tunnel as the engine's own traffic,
// or dialled directly when the tunnel cannot take it.
Task<Result<net::ConnPtr>> Open(const context::Context& ctx, const std::string& host_port,
                                const std::string& special_proxy) {
  auto inner = co_await listener::portforward::HandleTcp(host_port, special_proxy);
  if (inner) co_return std::move(*inner);
  co_return co_await dialer::DialContext(ctx, "tcp", host_port, {});
}

struct Hop {
  Url url;
  std::string method;
  Headers headers;
  const std::optional<std::string>* body = nullptr;
};

// Connects, sends the request and reads the response head.
Task<Result<ResponsePtr>> Exchange(const context::Context& ctx, const Hop& hop, const Settings& settings,
                                   const tls::Config& tls_config) {
  auto conn = co_await Open(ctx, hop.url.HostPort(), settings.special_proxy);
  if (!conn) co_return Fail(conn.error());
  net::ConnPtr c = std::move(*conn);
  auto guard = co_await net::SetupContextForConn(ctx, *c);
  std::optional<Error> err;
  std::unique_ptr<common::http::Reader> reader;
  common::http::ResponseHead head;
  do {
    if (hop.url.scheme == "https") {
      tls::Config config = tls_config;
      if (config.server_name.empty()) config.server_name = hop.url.host;
      auto secured = tls::Client(std::move(c), config);
      (void)secured->SetDeadline(net::Clock::now() + kTLSHandshakeTimeout);
      auto shaken = co_await secured->Handshake();
      (void)secured->SetDeadline(net::kNoDeadline);
      c = std::move(secured);
      if (!shaken) {
        err = shaken.error();
        break;
      }
    }
    common::http::RequestHead req;
    req.method = hop.method;
    req.target = hop.url.Target();
    req.headers.Add("Host", hop.url.Authority());
    for (const auto& [k, v] : hop.headers.items) req.headers.Add(k, v);
    std::string out = req.Write();
    if (hop.body && hop.body->has_value()) out += **hop.body;
    if (auto w = co_await common::http::WriteAll(*c, out); !w) {
      err = w.error();
      break;
    }
    reader = std::make_unique<common::http::Reader>(*c, kMaxResponseHead);
    for (;;) {
      auto text = co_await reader->ReadHead();
      if (!text) {
        err = text.error();
        break;
      }
      auto parsed = common::http::ParseResponseHead(*text);
      if (!parsed) {
        err = parsed.error();
        break;
      }
      head = std::move(*parsed);
      // Interim answers (100 Continue and the like) precede the real one.
      if (head.code < 100 || head.code >= 200 || head.code == 101) break;
    }
  } while (false);
  co_await guard.Done(&err);
  if (err) co_return Fail(*err);
  const auto framing = common::http::ResponseFraming(head.headers, hop.method, head.code);
  co_return std::make_unique<Response>(ctx, std::move(c), std::move(reader), std::move(head), framing);
}

}  // namespace

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](Settings& s) { s.special_proxy = name; };
}
Option WithCAOption(ca::Option option) {
  return [option = std::move(option)](Settings& s) { s.ca_option = option; };
}

void SetUA(std::string ua) { g_ua.store(std::make_shared<const std::string>(std::move(ua))); }
std::string UA() { return *g_ua.load(); }

Response::Response(context::Context ctx, common::net::ConnPtr conn, std::unique_ptr<common::http::Reader> reader,
                   common::http::ResponseHead head, common::http::Framing framing)
    : ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      reader_(std::move(reader)),
      head_(std::move(head)),
      framing_(framing) {}

Response::~Response() { Close(); }

std::string Response::Status() const {
  const std::string reason = head_.reason.empty() ? std::string(common::http::ReasonPhrase(head_.code)) : head_.reason;
  return reason.empty() ? std::to_string(head_.code) : std::to_string(head_.code) + " " + reason;
}

Task<Result<std::string>> Response::ReadBody(std::size_t limit) {
  if (!conn_) co_return Fail(net::ErrClosed);
  auto guard = co_await net::SetupContextForConn(ctx_, *conn_);
  std::optional<Error> err;
  auto body = co_await common::http::ReadBody(*reader_, framing_, limit);
  if (!body) err = body.error();
  co_await guard.Done(&err);
  if (err) co_return Fail(*err);
  co_return std::move(*body);
}

void Response::Close() {
  reader_.reset();
  if (conn_) (void)conn_->Close();
  conn_.reset();
}

Task<Result<ResponsePtr>> HttpRequest(context::Context ctx, std::string url_text, std::string method,
                                      const Header* header, std::optional<std::string> body,
                                      std::vector<Option> options) {
  Settings settings;
  for (const auto& o : options) o(settings);
  method = strings::Upper(method);
  auto parsed = common::http::ParseUrl(url_text);
  if (!parsed) co_return Fail(RedactParseError(parsed.error()));

  Headers headers;
  if (header != nullptr)
    for (const auto& [key, values] : *header)
      for (const auto& v : values) headers.Add(common::http::CanonicalHeaderKey(key), v);
  if (header == nullptr || !header->contains("User-Agent")) {
    headers.Del("User-Agent");
    if (auto ua = UA(); !ua.empty()) headers.Add("User-Agent", std::move(ua));
  }

  auto tls_config = ca::GetTLSConfig(settings.ca_option);
  if (!tls_config) co_return Fail(tls_config.error());

  Hop hop{std::move(*parsed), std::move(method), std::move(headers), &body};
  const std::string origin_host = hop.url.host;
  for (int redirects = 0;; ++redirects) {
    Hop sent = hop;
    if (sent.url.has_userinfo && !sent.headers.Has("Authorization"))
      sent.headers.Add("Authorization",
                       "Basic " + common::base64::Encode(common::http::Unescape(sent.url.user) + ":" + common::http::Unescape(sent.url.password),
                                                         common::base64::Encoding::Std));
    if (*sent.body && !(sent.method == "GET" && (*sent.body)->empty()) && !sent.headers.Has("Content-Length"))
      sent.headers.Add("Content-Length", std::to_string((*sent.body)->size()));
    auto response = co_await Exchange(ctx, sent, settings, **tls_config);
    if (!response) co_return Fail(UrlError(hop.method, hop.url, response.error()));

    const int code = (*response)->StatusCode();
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = (*response)->Header().Get("Location");
    if (!redirect || location.empty()) co_return std::move(*response);
    auto next = common::http::ResolveReference(hop.url, location);
    if (!next) co_return Fail(UrlError(hop.method, hop.url, next.error()));
    if (redirects + 1 > kMaxRedirects)
      co_return Fail(UrlError(hop.method, *next, Errorf("stopped after {} redirects", kMaxRedirects)));
    (*response)->Close();

    // 301, 302 and 303 drop the body (a POST, and after 303 any method but
    // HEAD, becomes a GET); 307 and 308 send the request again as it was.
    if (code != 307 && code != 308) {
      if ((code == 303 && hop.method != "GET" && hop.method != "HEAD") || hop.method == "POST") hop.method = "GET";
      body.reset();
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    if (!SameOrSubdomain(origin_host, next->host))
      for (const char* sensitive : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.headers.Del(sensitive);
    hop.url = std::move(*next);
  }
}

}  // namespace zentra::component::http
