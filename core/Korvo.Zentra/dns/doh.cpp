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
#include "common/net/ctxguard/context_conn.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "dns/client.h"
#include "dns/h2_client.h"
#include "dns/quic_settings.h"
#include "common/coro/semaphore.h"
#include "common/netip/addr.h"
#include "transport/quic/http3/http3.h"
#include "log/log.h"
#include "tunnel/dns_dialer.h"

namespace zentra::dns {
namespace {

using common::net::ConnPtr;
namespace quic = transport::quic;
using namespace std::chrono_literals;

// No timer enforces this: TakeIdleLocked compares ages when a query looks for a connection, so an
// expired one stays open until then.
constexpr auto kIdleTimeout = 300s;
// Counts busy and idle connections together, per Transport; a further query waits in Acquire.
constexpr std::size_t kMaxConns = 2;
// A kept HTTP/2 connection silent for this long is pinged before reuse.
std::atomic<std::int64_t> g_ping_idle_ms{30000};
constexpr auto kPingTimeout = 15s;
std::chrono::milliseconds PingIdle() { return std::chrono::milliseconds(g_ping_idle_ms.load()); }
// Follows the idle threshold when that is lowered: 30 s gives min(15 s, 31 s) = 15 s, while 200 ms
// gives min(15 s, 1.2 s) = 1.2 s.
std::chrono::milliseconds PingTimeout() {
  return std::min<std::chrono::milliseconds>(kPingTimeout, PingIdle() + 1s);
}
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// The largest DNS message a 16-bit length can describe; the same cap is applied to HTTP/1.1,
// HTTP/2 and HTTP/3 answers.
constexpr std::size_t kMaxBody = 65535;

const Error ErrNoH1H2{"HTTP1/1 and HTTP2 are not supported by this upstream"};

// ExchangeContext passes such errors on unchanged and keeps the HTTP client, since the query ran
// out of time or was given up.
bool IsCancelOrDeadline(const Error& e) { return e.Is(context::ErrDeadlineExceeded) || e.Is(context::ErrCanceled); }

struct HttpResult {
  int status = 0;
  std::string body;
};

// One kept connection: HTTP/2 or HTTP/1.1, on the executor that made it.
struct Link {
  // Compared in TakeIdleLocked, so that a query gets a kept connection of its own executor and no
  // other; closing from elsewhere is posted here.
  asio::any_io_executor executor;
  // Dial sets exactly one of `h1` and `h2`, and Conn() relies on it: with `h2` null it
  // dereferences `h1` unchecked.
  ConnPtr h1;
  std::unique_ptr<H2Client> h2;
  // Written by PutIdle and meaningful just while the link sits in `idle_`.
  std::chrono::steady_clock::time_point idle_since;
  common::net::Conn& Conn() { return h2 ? h2->Conn() : *h1; }
  void Close() {
    if (h2) h2->Close();
    if (h1) (void)h1->Close();
  }
};

// What a DoH client sends its GETs through: HTTP/1.1 and HTTP/2 over TCP,
// or HTTP/3.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // `target` is the path with its query string. A result means that an HTTP answer came, whatever
  // its status; judging the status is left to ExchangeHTTPS.
  virtual Task<Result<HttpResult>> Get(const context::Context& ctx, const std::string& target) = 0;
  /// Closes the idle connections (and an HTTP/3 transport); with
  /// `warn_failure`, a close that fails is logged.
  virtual void Close(bool warn_failure = false) = 0;
};

// The HTTP client of one nameserver: at most two connections, busy or
// kept idle for the next query.
class Transport final : public HttpTransport {
 public:
  Transport(common::http::Url url, std::vector<std::string> alpn, tunnel::DNSDialer dialer, bool skip_verify)
      : url_(std::move(url)), alpn_(std::move(alpn)), dialer_(std::move(dialer)), skip_verify_(skip_verify) {}

  // Acquire hands over a link together with its slot in `open_`; Use takes both and either keeps
  // the link or gives the slot back.
  Task<Result<HttpResult>> Get(const context::Context& ctx, const std::string& target) override {
    auto ex = co_await asio::this_coro::executor;
    auto link = co_await Acquire(ctx, ex);
    if (!link) co_return Fail(link.error());
    co_return co_await Use(ctx, std::move(*link), target);
  }

  // Closing TCP connections cannot fail.
  void Close(bool = false) override {
    // Swapped out under the lock and closed after it, so no closing work runs while `mu_` is held.
    std::deque<std::unique_ptr<Link>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
      // Gives back the slots of idle links alone. Busy ones stay counted until their query ends,
      // when PutIdle sees `closed_` and closes them instead of keeping them.
      open_ -= idle.size();
      closed_ = true;
    }
    for (auto& l : idle) CloseOnItsExecutor(std::move(l));
    // The freed slots may be what a waiting query needs, so the waiters look again.
    WakeWaiters();
  }

 private:
  // A connection for this query: a kept one on this executor (pinged first
  // when it has been silent for a while), else a new one while fewer than
  // two are open, else the first to come free within `ctx`.
  Task<Result<std::unique_ptr<Link>>> Acquire(const context::Context& ctx, const asio::any_io_executor& ex) {
    while (true) {
      // Checked on each turn, which is also how a wait or a ping cut short by `ctx` ends here with
      // the context's error.
      if (auto e = ctx.Err()) co_return Fail(*e);
      std::unique_ptr<Link> link, evicted;
      bool dial = false;
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mu_);
        link = TakeIdleLocked(ex, evicted);
        if (!link && open_ < kMaxConns) {
          // The slot is reserved in the same locked step as the check, before the slow dial.
          // Otherwise two queries could both see one free slot and open three connections.
          ++open_;
          dial = true;
        }
        if (!link && !dial) {
          // Room for one message, so a wake-up sent between unlocking and async_receive is kept
          // rather than lost. Registering under the lock that guarded the check closes the gap
          // before that.
          signal = std::make_shared<Signal>(ex, 1);
          waiters_.push_back([signal] { (void)signal->try_send(boost::system::error_code{}); });
        }
      }
      // TakeIdleLocked has already taken this link out of `idle_` and lowered `open_`; what
      // remains is to close it outside the lock.
      if (evicted) {
        CloseOnItsExecutor(std::move(evicted));
        WakeWaiters();
      }
      if (link) {
        // HTTP/1.1 links are reused without a check, HTTP/2 ones too if a frame arrived within
        // PingIdle(). With the default 30 s, a link silent for 12 s is returned at once and one
        // silent for 40 s is pinged.
        if (!link->h2 || std::chrono::steady_clock::now() - link->h2->LastFrame() < PingIdle()) co_return link;
        auto [pctx, pcancel] = context::WithTimeout(ex, ctx, PingTimeout());
        // Ties the ping to `pctx`, which ends with the query's context or after PingTimeout().
        // Done must come before the link is returned, so that this short-lived context no longer
        // governs it.
        auto guard = co_await common::net::SetupContextForConn(pctx, link->Conn());
        auto pinged = co_await link->h2->Ping();
        std::optional<Error> err;
        if (!pinged) err = pinged.error();
        co_await guard.Done(&err);
        pcancel();
        if (!err) co_return link;
        log::Debugln("[{}] kept http2 connection failed its health check: {}", url_.Redacted(), *err);
        // Frees the slot too, so the next turn can try another kept link or dial a new one.
        Release(std::move(link));
        continue;
      }
      if (dial) {
        auto dialed = co_await Dial(ctx, ex);
        if (!dialed) {
          // No link exists to carry the reserved slot, so it is returned here; without this, two
          // failed dials would leave later queries waiting for slots that never come free.
          Released();
          co_return Fail(dialed.error());
        }
        co_return std::move(*dialed);
      }
      // The end of `ctx` sends the same signal as a freed slot, and the check at the top of the
      // loop tells them apart. The callbacks share ownership of the signal, so one left in
      // `waiters_` stays valid after this query has gone.
      auto stop = ctx.AfterFunc([signal] { (void)signal->try_send(boost::system::error_code{}); });
      (void)co_await signal->async_receive(kAwait);
      stop();
    }
  }

  // Runs one GET and settles the link: each path ends in exactly one PutIdle or Release, which
  // keeps `open_` right.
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
      // A link whose request failed is given up. After a good answer it is still kept only if the
      // HTTP/2 connection can take another request.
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
        // The server may announce that it closes the connection after this answer; keeping it
        // would hand the next query a dead link.
        keep = !r->head.headers.HasToken("Connection", "close");
        out = HttpResult{r->head.code, std::move(r->body)};
      } else {
        out = Fail(r.error());
        keep = false;
      }
    }
    // `err` goes to Done by address and decides from here on: if Done leaves an error in it, the
    // link is released and that error returned, even when `out` holds an answer. Done also comes
    // before PutIdle, after which another query may own the link.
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
      // At exactly 300 s a link is still kept; beyond that it is dropped.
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
    // Eviction waits until no slot is free, since otherwise the caller can simply dial. With two
    // idle links of another executor, the front one goes and `open_` falls from 2 to 1; Acquire,
    // still under the same lock, raises it to 2 for its own dial.
    if (open_ >= kMaxConns && !idle_.empty()) {
      evicted = std::move(idle_.front());
      idle_.pop_front();
      --open_;
    }
    return nullptr;
  }

  // An idle link stays counted in `open_`, so keeping one changes no count; the slot is given back
  // just when the transport has been closed meanwhile.
  void PutIdle(std::unique_ptr<Link> l) {
    l->idle_since = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        idle_.push_back(std::move(l));
        // A null `l` marks the link as kept; a non-null one after the block still has to be
        // closed.
        l = nullptr;
      } else {
        --open_;
      }
    }
    if (l) CloseOnItsExecutor(std::move(l));
    // Needed in both cases: there is now either a link to take or evict, or a free slot.
    WakeWaiters();
  }

  // Closes a connection that leaves for good and frees its slot.
  void Release(std::unique_ptr<Link> l) {
    // Closed before the slot is freed, so a waiter does not dial its replacement first. This runs
    // directly, as the calling query is the one using the link.
    l->Close();
    Released();
  }
  // Frees a slot without a link, which Acquire also needs after a failed dial. `mu_` must not be
  // held by the caller.
  void Released() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    WakeWaiters();
  }

  // Wakes all waiters rather than one: a single chosen waiter might already have timed out, and
  // the wake-up would be lost. Those who find nothing register again. The caller must not hold
  // `mu_`, which is not recursive.
  void WakeWaiters() {
    std::vector<std::function<void()>> w;
    {
      std::lock_guard lock(mu_);
      // Each registration is good for one wake-up. Taking the list out lets the callbacks run
      // without the lock.
      w.swap(waiters_);
    }
    for (auto& f : w) f();
  }

  static void CloseOnItsExecutor(std::unique_ptr<Link> l) {
    // Copied out before the lambda's capture moves `l` away, after which `l` no longer leads to
    // the executor.
    auto ex = l->executor;
    asio::post(ex, [l = std::shared_ptr<Link>(std::move(l))] { l->Close(); });
  }

  // Opens TCP, then TLS unless the URL is plain http. The caller has already reserved the slot and
  // returns it on failure; this method does not touch `open_`.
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
    // The connection has not been handed to the TLS client yet, so it is closed by hand on this
    // path.
    if (!config) {
      (void)(*conn)->Close();
      co_return Fail(config.error());
    }
    // From here `tc` owns the TCP connection, and failures close `tc` instead.
    auto tc = component::tls::Client(std::move(*conn), **config);
    // Lets the end of `ctx` interrupt the handshake.
    auto guard = co_await common::net::SetupContextForConn(ctx, *tc);
    auto hs = co_await tc->Handshake();
    std::optional<Error> err;
    if (!hs) err = hs.error();
    co_await guard.Done(&err);
    if (err) {
      (void)tc->Close();
      co_return Fail(*err);
    }
    // Any other outcome, including a server that negotiates no protocol at all, is spoken to as
    // HTTP/1.1.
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
  // Guarded by `mu_`, as are `open_`, `waiters_` and `closed_`. Ordered by the time of becoming
  // idle, oldest in front.
  std::deque<std::unique_ptr<Link>> idle_;
  std::size_t open_ = 0;  // busy and idle connections
  std::vector<std::function<void()>> waiters_;
  // Keeps finished links from being stored again; Acquire does not look at it.
  bool closed_ = false;
};

// The TLS settings of a nameserver's TLS and QUIC handshakes.
Result<std::shared_ptr<component::tls::Config>> NameserverTLS(const common::http::Url& url, bool skip,
                                                              std::vector<std::string> alpn) {
  // Shared by the real HTTP/3 dial and both probes of the race, which differ in the protocols they
  // offer.
  auto base = std::make_shared<component::tls::Config>();
  base->server_name = url.host;
  base->insecure_skip_verify = skip;
  base->min_version = component::tls::kVersionTLS12;
  base->next_protos = std::move(alpn);
  component::ca::Option opt;
  opt.TLSConfig = base;
  return component::ca::GetTLSConfig(opt);
}

// A QUIC connection to `address` (an IP and port) with the URL's host as
// server name, on a packet connection of the dialer (closed with it).
Task<Result<quic::ConnectionPtr>> DialQuic(const context::Context& ctx, tunnel::DNSDialer& dialer,
                                           const common::http::Url& url, bool skip, const std::string& address,
                                           quic::Config config) {
  auto hp = common::netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  const int port = std::atoi(hp->second.c_str());
  // atoi yields 0 for text without a leading number, so "abc" is refused like "0", and "70000" is
  // refused before the cast to 16 bits could turn it into 4464.
  if (port <= 0 || port > 65535) co_return Fail(Errorf("invalid port: {}", hp->second));
  auto pc = co_await dialer.ListenPacket(ctx, "udp", address);
  if (!pc) co_return Fail(pc.error());
  auto tls = NameserverTLS(url, skip, {quic::http3::kAlpn});
  if (!tls) {
    (void)(*pc)->Close();
    co_return Fail(tls.error());
  }
  quic::DialOptions o;
  o.remote = {"udp", hp->first, static_cast<std::uint16_t>(port)};
  o.tls = component::tls::UConfig(**tls);
  o.config = std::move(config);
  // Without a deadline in `ctx`, `until` keeps its default.
  if (auto dl = ctx.Deadline()) o.until = *dl;
  o.early = true;
  co_return co_await quic::DialSingle(std::move(*pc), std::move(o));
}

// The HTTP/3 transport of one HTTP client: one connection to the address the
// probe found, kept for the next query and dialled again once it died.
class H3Transport final : public HttpTransport {
 public:
  H3Transport(common::http::Url url, tunnel::DNSDialer dialer, bool skip, std::string address,
              std::shared_ptr<QuicSettings> settings)
      : url_(std::move(url)), dialer_(std::move(dialer)), skip_(skip), address_(std::move(address)),
        settings_(std::move(settings)) {}
  // The closing itself is posted and holds its own reference to the link, so it may run after this
  // object is gone.
  ~H3Transport() override { Close(); }

  // Takes a reference to the link under the lock and does the network work without it. A missing
  // or dead link is dialled first; the request then runs on the executor that owns the connection.
  Task<Result<HttpResult>> Get(const context::Context& ctx, const std::string& target) override {
    std::shared_ptr<H3Link> link;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(common::net::ErrClosed);
      link = link_;
    }
    if (!link || !link->usable.load()) {
      auto made = co_await Dial(ctx);
      if (!made) co_return Fail(made.error());
      link = *made;
    }
    // The round trip is bounded by a plain time value, as it receives no context.
    const auto until = ctx.Deadline().value_or(common::net::kNoDeadline);
    auto ex = co_await asio::this_coro::executor;
    Result<HttpResult> r = Fail(common::net::ErrClosed);
    // The connection may be touched on its owner alone. A query from another executor spawns the
    // round trip there and awaits its result.
    if (ex == link->owner) {
      r = co_await RoundTripOn(link, target, url_.Authority(), until);
    } else {
      r = co_await asio::co_spawn(link->owner, RoundTripOn(link, target, url_.Authority(), until),
                                  asio::use_awaitable);
    }
    co_return r;
  }

  // Final: afterwards Get answers ErrClosed. A second call finds `link_` empty and does nothing
  // more, so the destructor may follow an explicit Close.
  void Close(bool warn_failure = false) override {
    std::shared_ptr<H3Link> link;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      link = std::move(link_);
    }
    if (link) Drop(link, warn_failure);
  }

 private:
  struct H3Link {
    // The executor of the query that dialled. RoundTripOn and the closing of `conn` run here, so
    // `conn` needs no lock.
    asio::any_io_executor owner;
    quic::http3::ClientConnPtr conn;
    // Atomic because Get reads it from whatever executor its query runs on. Once false it stays
    // false, and the next Get dials anew.
    std::atomic<bool> usable{true};
  };

  static void Drop(const std::shared_ptr<H3Link>& link, bool warn_failure = false) {
    // Set at once, before the posted close runs, so a query arriving in between does not pick this
    // link.
    link->usable = false;
    asio::post(link->owner, [link, warn_failure] {
      if (link->conn) {
        if (auto r = link->conn->Close(); !r && warn_failure)
          log::Warnln("warning: failed to close the old http client: {}", r.error().Text());
      }
      // A round trip queued on the owner behind this finds `conn` null and returns ErrClosed.
      link->conn.reset();
    });
  }

  // Parameters are taken by value, since the coroutine may run on another executor than its
  // caller.
  static Task<Result<HttpResult>> RoundTripOn(std::shared_ptr<H3Link> link, std::string target,
                                              std::string authority, common::net::Deadline until) {
    // Checked again on the owner, because the link may have been dropped between Get's look and
    // this point.
    if (!link->conn || !link->conn->Usable()) co_return Fail(common::net::ErrClosed);
    quic::http3::Request req;
    // The GET that may go in 0-RTT.
    req.head.method = "GET_0RTT";
    req.head.target = std::move(target);
    req.head.headers.Add("Accept", "application/dns-message");
    req.authority = std::move(authority);
    req.until = until;
    auto r = co_await link->conn->RoundTrip(std::move(req));
    // Looked at after success and failure alike, so a connection that died during this request is
    // not offered to the next one.
    if (!link->conn->Usable()) link->usable = false;
    if (!r) co_return Fail(r.error());
    // A body of 65535 bytes passes, one of 65536 fails.
    if (r->body.size() > kMaxBody) co_return Fail(Error("http3: body too large"));
    co_return HttpResult{r->head.code, std::move(r->body)};
  }

  // Dials on the current executor, which becomes the link's owner, and publishes the link for
  // later queries. The settings are fetched for each dial, so a reset of them takes effect here.
  Task<Result<std::shared_ptr<H3Link>>> Dial(const context::Context& ctx) {
    auto c = co_await DialQuic(ctx, dialer_, url_, skip_, address_, settings_->Get());
    if (!c) co_return Fail(c.error());
    quic::http3::Limits limits;
    limits.max_body = kMaxBody;
    auto h3 = quic::http3::ClientConn::New(*c, limits);
    if (!h3) co_return Fail(h3.error());
    auto link = std::make_shared<H3Link>();
    link->owner = co_await asio::this_coro::executor;
    link->conn = *h3;
    std::shared_ptr<H3Link> old;
    {
      std::lock_guard lock(mu_);
      // Close may have run during the dial and cannot have seen this link, so it is dropped here.
      // Drop does not take `mu_`, which makes the call under the lock possible.
      if (closed_) {
        Drop(link);
        co_return Fail(common::net::ErrClosed);
      }
      old = std::exchange(link_, link);
    }
    if (old) Drop(old);
    co_return link;
  }

  common::http::Url url_;
  tunnel::DNSDialer dialer_;
  bool skip_;
  std::string address_;
  // Shared with the DoHClient, so the settings outlive this transport and serve the one that
  // replaces it.
  std::shared_ptr<QuicSettings> settings_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<H3Link> link_;
};

class DoHClient final : public Client {
 public:
  DoHClient(common::http::Url url, std::vector<std::string> versions, tunnel::DNSDialer dialer, bool skip)
      : url_(std::move(url)), versions_(std::move(versions)), dialer_(std::move(dialer)), skip_(skip) {
    // The nameserver is named by its URL without the user information,
    // which may carry credentials.
    addr_ = common::http::WithoutUserinfo(url_.String());
  }
  ~DoHClient() override { ResetConnection(); }

  std::string Address() const override { return addr_; }

  // Sends the query through the current HTTP client, replacing that client after certain failures.
  // Retries are for a client that existed before this query and may have gone stale; a newly made
  // one gets a single try.
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    Msg q = query;
    const std::uint16_t id = q.Hdr.Id;
    // With the ID always 0, equal questions give equal URLs, which lets HTTP caches answer them.
    // The caller's ID is put back before returning.
    q.Hdr.Id = 0;
    auto [client, existed] = co_await GetClient(ctx);
    if (!client) co_return Fail(Errorf("failed to init http client: {}", client.error()));
    auto answer = co_await ExchangeHTTPS(ctx, **client, q);
    if (existed) {
      // At most two retries, so three exchanges in total, each retry on a newly created client.
      for (int i = 0; i < 2 && !answer && ShouldRetry(answer.error()); ++i) {
        auto fresh = co_await ResetClient(ctx, answer.error());
        if (!fresh) co_return Fail(Errorf("failed to reset http client: {}", fresh.error()));
        client = std::move(fresh);
        answer = co_await ExchangeHTTPS(ctx, **client, q);
      }
    }
    if (!answer) {
      if (IsCancelOrDeadline(answer.error())) co_return Fail(answer.error());
      // The answer has failed for good, but the client is still replaced so that the next query
      // starts with a new one. The outcome is added to the error text, as "(resErr:<nil>)" when
      // the replacement worked.
      auto reset = co_await ResetClient(ctx, answer.error());
      co_return Fail(Error::Wrap(fmt::format("{} (resErr:{})", answer.error().Text(),
                                             reset ? std::string("<nil>") : reset.error().Text()),
                                 answer.error()));
    }
    answer->Hdr.Id = id;
    co_return answer;
  }

  // The next query creates a client again. A running exchange holds its own reference, so the old
  // object stays alive until that ends.
  void ResetConnection() override {
    std::shared_ptr<HttpTransport> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(client_);
    }
    if (old) old->Close();
  }

 private:
  Task<Result<Msg>> ExchangeHTTPS(const context::Context& ctx, HttpTransport& t, const Msg& q) {
    auto wire = msg::Pack(q);
    if (!wire) co_return Fail(Errorf("packing message: {}", wire.error()));
    const std::string_view bytes(reinterpret_cast<const char*>(wire->data()), wire->size());
    // An empty path becomes "/". For the path "/dns-query" and a message starting with the bytes
    // 00 00 01, the target starts with "/dns-query?dns=AAAB". The RawURL alphabet has no padding,
    // "+" or "/", so nothing needs escaping.
    std::string target = url_.path.empty() ? "/" : url_.path;
    target += "?dns=" + common::base64::Encode(bytes, common::base64::Encoding::RawURL);
    auto ex = co_await asio::this_coro::executor;
    // Set per exchange, so each retry in ExchangeContext gets a limit of its own within the
    // caller's context.
    auto [limited, cancel] = context::WithTimeout(ex, ctx, kDnsRequestTimeout);
    auto r = co_await t.Get(limited, target);
    cancel();
    if (!r) co_return Fail(Errorf("requesting {}: {}", addr_, r.error()));
    if (r->status != 200) co_return Fail(Errorf("expected status {}, got {} from {}", 200, r->status, addr_));
    auto m = msg::Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(r->body.data()),
                                                        r->body.size()));
    if (!m) co_return Fail(Errorf("unpacking response from {}: body is {}: {}", addr_, r->body, m.error()));
    // `q` was sent with ID 0, so the answer must carry 0 as well.
    if (m->Hdr.Id != q.Hdr.Id) co_return Fail(msg::ErrId);
    co_return m;
  }

  // Other failures skip the retries and go straight to the final reset in ExchangeContext.
  static bool ShouldRetry(const Error& e) { return common::net::IsTimeout(e) || IsQUICRetryError(e); }

  // The current HTTP client, made when there is none, and whether it was
  // there already. One creation at a time; a caller that waited over 30 s
  // for another's gives up.
  Task<std::pair<Result<std::shared_ptr<HttpTransport>>, bool>> GetClient(const context::Context& ctx) {
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      if (client_) co_return std::pair<Result<std::shared_ptr<HttpTransport>>, bool>{client_, true};
    }
    co_await creating_.Acquire();
    {
      std::lock_guard lock(mu_);
      if (client_) {
        creating_.Release();
        co_return std::pair<Result<std::shared_ptr<HttpTransport>>, bool>{client_, true};
      }
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // A wait of 31 s fails here; the time spent on the creation below is not counted.
    if (waited > std::chrono::seconds(30)) {
      creating_.Release();
      co_return std::pair<Result<std::shared_ptr<HttpTransport>>, bool>{
          Fail(Errorf("timeout exceeded: {}", common::format::Duration(waited))), false};
    }
    log::Debugln("creating a new http client");
    auto made = co_await CreateClient(ctx);
    if (made) {
      std::lock_guard lock(mu_);
      client_ = *made;
    }
    creating_.Release();
    // False tells ExchangeContext that the client is new, which rules out its retries.
    co_return std::pair<Result<std::shared_ptr<HttpTransport>>, bool>{std::move(made), false};
  }

  Task<Result<std::shared_ptr<HttpTransport>>> ResetClient(const context::Context& ctx, const Error& cause) {
    co_await creating_.Acquire();
    // Must precede CreateClient, whose probe and dial read these settings; otherwise the new
    // connection would start from the ones just rejected.
    if (cause.Is(quic::Err0RTTRejected)) quic_->Reset();
    std::shared_ptr<HttpTransport> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(client_);
    }
    // Closed before the replacement is built and outside `mu_`; `true` has a failed close logged.
    if (old) old->Close(true);
    log::Debugln("re-creating the http client due to {}", cause);
    auto made = co_await CreateClient(ctx);
    if (made) {
      std::lock_guard lock(mu_);
      client_ = *made;
    }
    creating_.Release();
    co_return made;
  }

  // Chooses the transport. {"http/1.1", "h2"} gives TCP at once; with "h3" added, QUIC and TLS
  // race first; {"h3"} alone gives HTTP/3 or fails with ErrNoH1H2, as no protocol is left for TCP.
  // For an http URL the list has no effect.
  Task<Result<std::shared_ptr<HttpTransport>>> CreateClient(const context::Context& ctx) {
    std::vector<std::string> alpn;
    bool h3 = false;
    for (const auto& v : versions_) {
      if (v == "h3") {
        h3 = true;
      } else {
        alpn.push_back(v);
      }
    }
    if (url_.scheme != "http") {
      if (h3) {
        // An error here is not returned: losing the race is a normal outcome, and the code goes on
        // to HTTP/2 and HTTP/1.1.
        auto t = co_await CreateTransportH3(ctx, alpn);
        if (t) {
          log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
          co_return std::shared_ptr<HttpTransport>(std::move(*t));
        }
      }
      log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, "<nil>");
      if (alpn.empty()) co_return Fail(Errorf("[{}] initializing http transport: {}", addr_, ErrNoH1H2));
    }
    co_return std::shared_ptr<HttpTransport>(std::make_shared<Transport>(url_, std::move(alpn), dialer_, skip_));
  }

  // HTTP/3 when QUIC answers first (or TCP fails), else an error.
  Task<Result<std::shared_ptr<H3Transport>>> CreateTransportH3(const context::Context& ctx,
                                                               const std::vector<std::string>& alpn) {
    auto address = co_await ProbeH3(ctx, alpn);
    if (!address) co_return Fail(address.error());
    co_return std::make_shared<H3Transport>(url_, dialer_, skip_, *address, quic_);
  }

  // Result slot shared by the two probes and ProbeH3. The timer never expires by itself and serves
  // as a wake-up, raised by cancelling it. There is no lock, so the executor must run one handler
  // at a time.
  struct Race {
    explicit Race(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    std::optional<std::pair<bool, std::optional<Error>>> first;  // (from QUIC, its error)
    asio::steady_timer wake;
    void Deliver(bool quic, std::optional<Error> err) {
      // The first result wins, whether success or error; the slower probe's is discarded.
      if (first) return;
      first.emplace(quic, std::move(err));
      wake.cancel();
    }
  };

  // Returns the address to use for HTTP/3, or an error when TCP should be used. The UDP dial
  // serves to learn the remote address and is closed at once; the later QUIC dials go to that
  // address.
  Task<Result<std::string>> ProbeH3(const context::Context& ctx, const std::vector<std::string>& alpn) {
    auto probe = co_await dialer_.DialContext(ctx, "udp", url_.HostPort());
    if (!probe) co_return Fail(Errorf("failed to dial: {}", probe.error()));
    const std::string address = (*probe)->RemoteAddr().String();
    (void)(*probe)->Close();
    // Without a TCP protocol to fall back on there is nothing to compare, so no probe is run.
    if (alpn.empty()) co_return address;
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(ex);
    // Both probes are detached and get copies of what they need, as the slower one goes on after
    // this method has returned. Both hold the race by shared pointer for the same reason.
    asio::co_spawn(ex, ProbeQUIC(ctx, race, address, dialer_, url_, skip_, quic_->Get(), addr_), asio::detached);
    asio::co_spawn(ex, ProbeTLS(ctx, race, dialer_, url_, skip_, alpn), asio::detached);
    while (!race->first) (void)co_await race->wake.async_wait(kAwait);
    auto [quic_first, err] = *race->first;
    // If QUIC reports first, its result stands: success gives the address, failure sends the
    // caller to TCP without waiting for TLS.
    if (quic_first) {
      if (err) co_return Fail(*err);
      co_return address;
    }
    // TLS failed before QUIC reported, so HTTP/3 is chosen although its probe is still running.
    if (err) {
      log::Debugln("probing TLS: {}", *err);
      co_return address;
    }
    co_return Fail(Error("TLS was faster than QUIC, prefer it"));
  }

  // Measures a full connection set-up and throws the connection away; H3Transport dials its own
  // later.
  static Task<void> ProbeQUIC(context::Context ctx, std::shared_ptr<Race> race, std::string address,
                              tunnel::DNSDialer dialer, common::http::Url url, bool skip, quic::Config config,
                              std::string addr) {
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await DialQuic(ctx, dialer, url, skip, address, std::move(config));
    if (!c) {
      race->Deliver(true, Errorf("opening QUIC connection to {}: {}", addr, c.error()));
      co_return;
    }
    (*c)->CloseWithError(0, "");
    race->Deliver(true, std::nullopt);
    log::Debugln("elapsed on establishing a QUIC connection: {}",
                 common::format::Duration(std::chrono::steady_clock::now() - start));
  }

  // The TCP counterpart: connection plus TLS handshake, closed in every case. Each early return
  // delivers an error first, since ProbeH3 sleeps until one of the probes has reported.
  static Task<void> ProbeTLS(context::Context ctx, std::shared_ptr<Race> race, tunnel::DNSDialer dialer,
                             common::http::Url url, bool skip, std::vector<std::string> alpn) {
    const auto start = std::chrono::steady_clock::now();
    auto conn = co_await dialer.DialContext(ctx, "tcp", url.HostPort());
    if (!conn) {
      race->Deliver(false, Errorf("opening TLS connection: {}", conn.error()));
      co_return;
    }
    auto config = NameserverTLS(url, skip, std::move(alpn));
    if (!config) {
      (void)(*conn)->Close();
      race->Deliver(false, Errorf("opening TLS connection: {}", config.error()));
      co_return;
    }
    auto tc = component::tls::Client(std::move(*conn), **config);
    // Bounded by its own deadline, not by the caller's context.
    if (auto d = tc->SetDeadline(common::net::Clock::now() + std::chrono::seconds(10)); !d) {
      log::Errorln("cannot set deadline: {}", d.error());
      (void)tc->Close();
      race->Deliver(false, Errorf("opening TLS connection: {}", d.error()));
      co_return;
    }
    auto hs = co_await tc->Handshake();
    (void)tc->Close();
    if (!hs) {
      race->Deliver(false, Errorf("opening TLS connection: {}", hs.error()));
      co_return;
    }
    race->Deliver(false, std::nullopt);
    log::Debugln("elapsed on establishing a TLS connection: {}",
                 common::format::Duration(std::chrono::steady_clock::now() - start));
  }

  common::http::Url url_;
  std::vector<std::string> versions_;
  tunnel::DNSDialer dialer_;
  bool skip_;
  // Used in errors and log lines as well, in place of the full URL.
  std::string addr_;
  // Guards `client_` and is held for brief looks, not across a co_await; the long creation is
  // covered by `creating_`. Where both are needed, `creating_` is taken first.
  std::mutex mu_;
  std::shared_ptr<HttpTransport> client_;
  common::coro::Semaphore creating_{1};
  // Lives as long as this client, so what it holds carries over from one HTTP/3 transport to the
  // next until ResetClient resets it.
  std::shared_ptr<QuicSettings> quic_ = std::make_shared<QuicSettings>();
};

// A nameserver URL that does not parse: every exchange fails building its
// request.
class UnparsableUrlClient final : public Client {
 public:
  // Keeps the parse error so that creating the nameserver succeeds and the error shows up in its
  // queries.
  UnparsableUrlClient(const std::string& url, Error cause)
      : addr_(common::http::WithoutUserinfo(url)), cause_(std::move(cause)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(const context::Context&, const Msg&) override {
    co_return Fail(Errorf("creating http request to {}: {}", addr_, cause_));
  }

 private:
  std::string addr_;
  Error cause_;
};

}  // namespace

// Applies to the whole process, and shortens the ping timeout too once the value is below 14 s.
void SetDoHPingIdleForTest(std::chrono::milliseconds idle) { g_ping_idle_ms = idle.count(); }

// Does no network work: the HTTP client is created by the first query. The result is never null,
// as a bad URL gives a client whose exchanges fail.
ClientPtr NewDoHClient(const std::string& url, component::resolver::ResolverPtr r, bool prefer_h3,
                       const Params& params, constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name) {
  auto parsed = common::http::ParseUrl(url);
  if (!parsed) return std::make_shared<UnparsableUrlClient>(url, parsed.error());
  std::vector<std::string> versions{"http/1.1", "h2"};
  if (prefer_h3) versions.push_back("h3");
  // Replaces the list rather than extending it, so h3=true forbids the fallback to TCP, whereas
  // `prefer_h3` lets the race decide. Values other than the exact text "true" are ignored.
  if (auto h3 = params.find("h3"); h3 != params.end() && h3->second == "true") versions = {"h3"};
  auto skip = params.find("skip-cert-verify");
  return std::make_shared<DoHClient>(std::move(*parsed), std::move(versions),
                                     tunnel::NewDNSDialer(std::move(r), std::move(proxy_adapter), proxy_name),
                                     skip != params.end() && skip->second == "true");
}

}  // namespace zentra::dns
