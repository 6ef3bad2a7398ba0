// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// DNS over HTTPS (RFC 8484): GET with the query in "dns=", over HTTP/2 or
// HTTP/1.1 as TLS agrees (plain HTTP/1.1 for an http URL). Connections are
// kept for the next query, at most two idle ones, each for 300 s.

#include <algorithm>
#include <atomic>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>

#include "common/base64/base64.h"
#include "common/format/format.h"
#include "common/http/http.h"
#include "common/http/url.h"
#include "common/net/context_conn.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "dns/client.h"
#include "dns/h2_client.h"
#include "log/log.h"
#include "tunnel/dns_dialer.h"

namespace zentra::dns {
namespace {

using common::net::ConnPtr;
using namespace std::chrono_literals;

constexpr auto kIdleTimeout = 300s;
constexpr std::size_t kMaxConns = 2;
// A kept HTTP/2 connection silent for this long is pinged before reuse.
std::atomic<std::int64_t> g_ping_idle_ms{30000};
constexpr auto kPingTimeout = 15s;
std::chrono::milliseconds PingIdle() { return std::chrono::milliseconds(g_ping_idle_ms.load()); }
std::chrono::milliseconds PingTimeout() {
  return std::min<std::chrono::milliseconds>(kPingTimeout, PingIdle() + 1s);
}
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr std::size_t kMaxBody = 65535;
constexpr std::size_t kBodyInError = 128;

const Error ErrNoH1H2{"HTTP1/1 and HTTP2 are not supported by this upstream"};

bool IsCancelOrDeadline(const Error& e) { return e.Is(context::ErrDeadlineExceeded) || e.Is(context::ErrCanceled); }

struct HttpResult {
  int status = 0;
  std::string body;
};

// One kept connection: HTTP/2 or HTTP/1.1, on the executor that made it.
struct Link {
  asio::any_io_executor executor;
  ConnPtr h1;
  std::unique_ptr<H2Client> h2;
  std::chrono::steady_clock::time_point idle_since;
  common::net::Conn& Conn() { return h2 ? h2->Conn() : *h1; }
  void Close() {
    if (h2) h2->Close();
    if (h1) (void)h1->Close();
  }
};

// The HTTP client of one nameserver: at most two connections, busy or
// kept idle for the next query.
class Transport {
 public:
  Transport(common::http::Url url, std::vector<std::string> alpn, tunnel::DNSDialer dialer, bool skip_verify)
      : url_(std::move(url)), alpn_(std::move(alpn)), dialer_(std::move(dialer)), skip_verify_(skip_verify) {}

  Task<Result<HttpResult>> Get(const context::Context& ctx, const std::string& target) {
    auto ex = co_await asio::this_coro::executor;
    auto link = co_await Acquire(ctx, ex);
    if (!link) co_return Fail(link.error());
    co_return co_await Use(ctx, std::move(*link), target);
  }

  void Close() {
    std::deque<std::unique_ptr<Link>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
      open_ -= idle.size();
      closed_ = true;
    }
    for (auto& l : idle) CloseOnItsExecutor(std::move(l));
    WakeWaiters();
  }

 private:
  // A connection for this query: a kept one on this executor (pinged first
  // when it has been silent for a while), else a new one while fewer than
  // two are open, else the first to come free within `ctx`.
  Task<Result<std::unique_ptr<Link>>> Acquire(const context::Context& ctx, const asio::any_io_executor& ex) {
    while (true) {
      if (auto e = ctx.Err()) co_return Fail(*e);
      std::unique_ptr<Link> link, evicted;
      bool dial = false;
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mu_);
        link = TakeIdleLocked(ex, evicted);
        if (!link && open_ < kMaxConns) {
          ++open_;
          dial = true;
        }
        if (!link && !dial) {
          signal = std::make_shared<Signal>(ex, 1);
          waiters_.push_back([signal] { (void)signal->try_send(boost::system::error_code{}); });
        }
      }
      if (evicted) {
        CloseOnItsExecutor(std::move(evicted));
        WakeWaiters();
      }
      if (link) {
        if (!link->h2 || std::chrono::steady_clock::now() - link->h2->LastFrame() < PingIdle()) co_return link;
        auto [pctx, pcancel] = context::WithTimeout(ex, ctx, PingTimeout());
        auto guard = co_await common::net::SetupContextForConn(pctx, link->Conn());
        auto pinged = co_await link->h2->Ping();
        std::optional<Error> err;
        if (!pinged) err = pinged.error();
        co_await guard.Done(&err);
        pcancel();
        if (!err) co_return link;
        log::Debugln("[{}] kept http2 connection failed its health check: {}", url_.Redacted(), *err);
        Release(std::move(link));
        continue;
      }
      if (dial) {
        auto dialed = co_await Dial(ctx, ex);
        if (!dialed) {
          Released();
          co_return Fail(dialed.error());
        }
        co_return std::move(*dialed);
      }
      auto stop = ctx.AfterFunc([signal] { (void)signal->try_send(boost::system::error_code{}); });
      (void)co_await signal->async_receive(kAwait);
      stop();
    }
  }

  Task<Result<HttpResult>> Use(const context::Context& ctx, std::unique_ptr<Link> link, const std::string& target) {
    auto guard = co_await common::net::SetupContextForConn(ctx, link->Conn());
    Result<HttpResult> out = Fail(Error("no response"));
    bool keep = true;
    if (link->h2) {
      const std::vector<std::pair<std::string, std::string>> headers{{"accept", "application/dns-message"}};
      const std::string authority = url_.Authority();
      auto r = co_await link->h2->Get(url_.scheme, authority, target, headers, kMaxBody);
      if (r) {
        out = HttpResult{r->status, std::move(r->body)};
      } else {
        out = Fail(r.error());
      }
      keep = r.has_value() && link->h2->Usable();
    } else {
      common::http::RequestHead head;
      head.method = "GET";
      head.target = target;
      head.headers.Add("Host", url_.Authority());
      head.headers.Add("Accept", "application/dns-message");
      common::http::Client client(*link->h1, {64 * 1024, kMaxBody});
      auto r = co_await client.Exchange(head);
      if (r) {
        keep = !r->head.headers.HasToken("Connection", "close");
        out = HttpResult{r->head.code, std::move(r->body)};
      } else {
        out = Fail(r.error());
        keep = false;
      }
    }
    std::optional<Error> err;
    if (!out) err = out.error();
    co_await guard.Done(&err);
    if (err) {
      Release(std::move(link));
      co_return Fail(*err);
    }
    if (keep) {
      PutIdle(std::move(link));
    } else {
      Release(std::move(link));
    }
    co_return out;
  }

  // Under `mu_`: a kept connection of `ex`; expired ones are dropped on the
  // way, and with none here while all slots are taken an idle connection of
  // another executor gives its slot up (`evicted`).
  std::unique_ptr<Link> TakeIdleLocked(const asio::any_io_executor& ex, std::unique_ptr<Link>& evicted) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - (*it)->idle_since > kIdleTimeout) {
        asio::post((*it)->executor, [l = std::shared_ptr<Link>(std::move(*it))] { l->Close(); });
        it = idle_.erase(it);
        --open_;
        continue;
      }
      if ((*it)->executor == ex) {
        auto l = std::move(*it);
        idle_.erase(it);
        return l;
      }
      ++it;
    }
    if (open_ >= kMaxConns && !idle_.empty()) {
      evicted = std::move(idle_.front());
      idle_.pop_front();
      --open_;
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Link> l) {
    l->idle_since = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        idle_.push_back(std::move(l));
        l = nullptr;
      } else {
        --open_;
      }
    }
    if (l) CloseOnItsExecutor(std::move(l));
    WakeWaiters();
  }

  // Closes a connection that leaves for good and frees its slot.
  void Release(std::unique_ptr<Link> l) {
    l->Close();
    Released();
  }
  void Released() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    WakeWaiters();
  }

  void WakeWaiters() {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lock(mu_);
      w.swap(waiters_);
    }
    for (auto& f : w) f();
  }

  static void CloseOnItsExecutor(std::unique_ptr<Link> l) {
    auto ex = l->executor;
    asio::post(ex, [l = std::shared_ptr<Link>(std::move(l))] { l->Close(); });
  }

  Task<Result<std::unique_ptr<Link>>> Dial(const context::Context& ctx, const asio::any_io_executor& ex) {
    const std::string address = url_.HostPort();
    const std::string network = "tcp";
    auto conn = co_await dialer_.DialContext(ctx, network, address);
    if (!conn) co_return Fail(conn.error());
    auto link = std::make_unique<Link>();
    link->executor = ex;
    if (url_.scheme == "http") {
      link->h1 = std::move(*conn);
      co_return link;
    }
    auto base = std::make_shared<component::tls::Config>();
    base->server_name = url_.host;
    base->insecure_skip_verify = skip_verify_;
    base->min_version = component::tls::kVersionTLS12;
    base->next_protos = alpn_;
    component::ca::Option opt;
    opt.TLSConfig = base;
    auto config = component::ca::GetTLSConfig(opt);
    if (!config) {
      (void)(*conn)->Close();
      co_return Fail(config.error());
    }
    auto tc = component::tls::Client(std::move(*conn), **config);
    auto guard = co_await common::net::SetupContextForConn(ctx, *tc);
    auto hs = co_await tc->Handshake();
    std::optional<Error> err;
    if (!hs) err = hs.error();
    co_await guard.Done(&err);
    if (err) {
      (void)tc->Close();
      co_return Fail(*err);
    }
    if (tc->State().negotiated_protocol == "h2") {
      link->h2 = std::make_unique<H2Client>(std::move(tc));
    } else {
      link->h1 = std::move(tc);
    }
    co_return link;
  }

  common::http::Url url_;
  std::vector<std::string> alpn_;
  tunnel::DNSDialer dialer_;
  bool skip_verify_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Link>> idle_;
  std::size_t open_ = 0;  // busy and idle connections
  std::vector<std::function<void()>> waiters_;
  bool closed_ = false;
};

class DoHClient final : public Client {
 public:
  DoHClient(common::http::Url url, std::vector<std::string> versions, tunnel::DNSDialer dialer, bool skip)
      : url_(std::move(url)), versions_(std::move(versions)), dialer_(std::move(dialer)), skip_(skip) {
    // The nameserver is named by scheme, host and port only: the URL may
    // carry credentials.
    addr_ = url_.Redacted();
  }
  ~DoHClient() override { ResetConnection(); }

  std::string Address() const override { return addr_; }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    Msg q = query;
    const std::uint16_t id = q.Hdr.Id;
    q.Hdr.Id = 0;
    auto [client, existed] = GetClient();
    if (!client) co_return Fail(Errorf("failed to init http client: {}", client.error()));
    auto answer = co_await ExchangeHTTPS(ctx, **client, q);
    if (existed) {
      for (int i = 0; i < 2 && !answer && ShouldRetry(answer.error()); ++i) {
        auto fresh = ResetClient(answer.error());
        if (!fresh) co_return Fail(Errorf("failed to reset http client: {}", fresh.error()));
        client = std::move(fresh);
        answer = co_await ExchangeHTTPS(ctx, **client, q);
      }
    }
    if (!answer) {
      if (IsCancelOrDeadline(answer.error())) co_return Fail(answer.error());
      auto reset = ResetClient(answer.error());
      co_return Fail(Error::Wrap(fmt::format("{} (resErr:{})", answer.error().Text(),
                                             reset ? std::string("<nil>") : reset.error().Text()),
                                 answer.error()));
    }
    answer->Hdr.Id = id;
    co_return answer;
  }

  void ResetConnection() override {
    std::shared_ptr<Transport> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(client_);
    }
    if (old) old->Close();
  }

 private:
  Task<Result<Msg>> ExchangeHTTPS(const context::Context& ctx, Transport& t, const Msg& q) {
    auto wire = msg::Pack(q);
    if (!wire) co_return Fail(Errorf("packing message: {}", wire.error()));
    const std::string_view bytes(reinterpret_cast<const char*>(wire->data()), wire->size());
    std::string target = url_.path.empty() ? "/" : url_.path;
    target += "?dns=" + common::base64::Encode(bytes, common::base64::Encoding::RawURL);
    auto ex = co_await asio::this_coro::executor;
    auto [limited, cancel] = context::WithTimeout(ex, ctx, kDnsRequestTimeout);
    auto r = co_await t.Get(limited, target);
    cancel();
    if (!r) co_return Fail(Errorf("requesting {}: {}", addr_, r.error()));
    if (r->status != 200) co_return Fail(Errorf("expected status {}, got {} from {}", 200, r->status, addr_));
    auto m = msg::Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(r->body.data()),
                                                        r->body.size()));
    if (!m) {
      const std::string shown = common::format::Quote(std::string_view(r->body).substr(0, kBodyInError));
      co_return Fail(Errorf("unpacking response from {}: body is {}: {}", addr_, shown, m.error()));
    }
    if (m->Hdr.Id != q.Hdr.Id) co_return Fail(msg::ErrId);
    co_return m;
  }

  static bool ShouldRetry(const Error& e) { return common::net::IsTimeout(e); }

  // The current HTTP client, made when there is none, and whether it was
  // there already.
  std::pair<Result<std::shared_ptr<Transport>>, bool> GetClient() {
    std::lock_guard lock(mu_);
    if (client_) return {client_, true};
    log::Debugln("creating a new http client");
    auto made = CreateClient();
    if (made) client_ = *made;
    return {std::move(made), false};
  }

  Result<std::shared_ptr<Transport>> ResetClient(const Error& cause) {
    std::shared_ptr<Transport> old;
    Result<std::shared_ptr<Transport>> made = Fail(Error("unset"));
    {
      std::lock_guard lock(mu_);
      old = std::move(client_);
      log::Debugln("re-creating the http client due to {}", cause);
      made = CreateClient();
      if (made) client_ = *made;
    }
    if (old) old->Close();
    return made;
  }

  Result<std::shared_ptr<Transport>> CreateClient() {
    std::vector<std::string> alpn;
    for (const auto& v : versions_)
      if (v != "h3") alpn.push_back(v);
    if (url_.scheme != "http") {
      // HTTP/3 needs the QUIC transport, which the engine does not have yet:
      // a nameserver that allows only HTTP/3 cannot be reached.
      if (alpn.empty()) return Fail(Errorf("[{}] initializing http transport: {}", addr_, ErrNoH1H2));
      log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, "<nil>");
    }
    return std::make_shared<Transport>(url_, std::move(alpn), dialer_, skip_);
  }

  common::http::Url url_;
  std::vector<std::string> versions_;
  tunnel::DNSDialer dialer_;
  bool skip_;
  std::string addr_;
  std::mutex mu_;
  std::shared_ptr<Transport> client_;
};

}  // namespace

void SetDoHPingIdleForTest(std::chrono::milliseconds idle) { g_ping_idle_ms = idle.count(); }

ClientPtr NewDoHClient(const std::string& url, component::resolver::ResolverPtr r, bool prefer_h3,
                       const Params& params, constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name) {
  auto parsed = common::http::ParseUrl(url);
  if (!parsed) return NewUnsupportedClient("this DNS-over-HTTPS URL", "https://");
  std::vector<std::string> versions{"http/1.1", "h2"};
  if (prefer_h3) versions.push_back("h3");
  if (auto h3 = params.find("h3"); h3 != params.end() && h3->second == "true") versions = {"h3"};
  auto skip = params.find("skip-cert-verify");
  return std::make_shared<DoHClient>(std::move(*parsed), std::move(versions),
                                     tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name),
                                     skip != params.end() && skip->second == "true");
}

}  // namespace zentra::dns
