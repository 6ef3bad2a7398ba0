/*
 * Times HEAD requests sent through a wrapped adapter and keeps the results for liveness queries
 * and the JSON record. `URLTest` leaves the network work to `Exchange` and then hands the outcome,
 * good or bad, to `Record`. The overall and per-URL histories share one mutex, while the overall
 * alive flag is atomic. The unified-delay switch and the request time-out are process-wide, so
 * they affect the tests of all proxies.
 */
#include "adapter/proxy.h"

#include <nlohmann/json.hpp>

#include "common/http/http.h"
#include "common/http/url.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "constant/metadata.h"
#include "hub/events/slots.h"
#include "log/log.h"

namespace zentra::adapter {
namespace {

std::atomic<bool> g_unified_delay{false};
// Each request of a URL test has this long, within the caller's deadline.
std::atomic<std::int64_t> g_request_timeout_ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};

void Push(std::deque<constant::DelayHistory>& history, constant::DelayHistory record) {
  history.push_back(record);
  while (history.size() > kDelayHistoryLimit) history.pop_front();
}

// One HEAD exchange on `client`: the status code of the answer.
Task<Result<int>> Head(common::http::Client& client, const common::http::Url& u) {
  common::http::RequestHead head;
  head.method = "HEAD";
  head.target = u.Target();
  head.headers.Add("Host", u.Authority());
  head.headers.Add("User-Agent", "Go-http-client/1.1");
  auto r = co_await client.Exchange(head);
  if (!r) co_return Fail(r.error());
  // Any status code is a success at this level; `Exchange` later compares it with the expected
  // ones.
  co_return r->head.code;
}

}  // namespace

void SetUnifiedDelay(bool on) { g_unified_delay.store(on); }
void SetURLTestRequestTimeoutForTest(std::chrono::nanoseconds timeout) { g_request_timeout_ns.store(timeout.count()); }
bool UnifiedDelay() { return g_unified_delay.load(); }

std::shared_ptr<Proxy> WrapProxyAdapter(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

Result<constant::Metadata> URLToMetadata(std::string_view url) {
  auto u = common::http::ParseUrl(url);
  if (!u) return Fail(u.error());
  if (u->port.empty() && u->scheme != "http" && u->scheme != "https") return Fail(Errorf("{} scheme not Support", url));
  constant::Metadata m;
  if (auto set = m.SetRemoteAddress(u->HostPort()); !set) return Fail(set.error());
  return m;
}

bool Proxy::AliveForTestUrl(std::string_view url) const {
  std::lock_guard lock(mu_);
  // A URL that was never tested falls back to the overall flag, which starts out true.
  if (auto it = extra_.find(url); it != extra_.end()) return it->second.alive;
  return alive_.load();
}

std::vector<constant::DelayHistory> Proxy::GetDelayHistory() const {
  std::lock_guard lock(mu_);
  return {history_.begin(), history_.end()};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::lock_guard lock(mu_);
  std::map<std::string, constant::ProxyState> out;
  // Copies everything while the lock is held, so the caller's map is a snapshot that later tests
  // do not change.
  for (const auto& [url, state] : extra_) out[url] = {state.alive, {state.history.begin(), state.history.end()}};
  return out;
}

std::uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  std::lock_guard lock(mu_);
  auto it = extra_.find(url);
  if (it == extra_.end()) return constant::kNoDelay;
  // The delay rule lives in `constant::LastDelay`; it gets the alive flag and just the newest
  // record, which spares copying up to ten entries.
  constant::ProxyState state{it->second.alive, {}};
  if (!it->second.history.empty()) state.history.push_back(it->second.history.back());
  return constant::LastDelay(&state);
}

void Proxy::Record(const std::string& url, Result<std::uint16_t> delay, bool accepted) {
  const std::uint16_t measured = delay ? *delay : 0;
  // The hook runs before the lock is taken, so it may query this proxy's histories without
  // deadlocking on the non-recursive `mu_`.
  if (hub::events::slots::DelayTested.Filled()) hub::events::slots::DelayTested(url, Name(), measured);
  const auto now = std::chrono::system_clock::now();
  const bool reachable = delay.has_value();
  std::lock_guard lock(mu_);
  // The overall state asks only whether an answer came; the URL's state also needs an accepted
  // status. A 77 ms answer with an unwanted status leaves the proxy alive with 77 in the overall
  // history, but the URL not alive with 0 in its own.
  alive_.store(reachable);
  Push(history_, {now, measured});
  // The first test of a URL creates its entry here.
  auto& entry = extra_[url];
  entry.alive = reachable && accepted;
  Push(entry.history, {now, entry.alive ? measured : std::uint16_t{0}});
}

Task<Result<std::uint16_t>> Proxy::URLTest(const context::Context& ctx, std::string url,
                                           constant::ExpectedStatus expected) {
  // Stays false when `Exchange` returns early, so a failed test cannot count as accepted.
  bool accepted = false;
  auto outcome = co_await Exchange(ctx, url, expected, accepted);
  Record(url, outcome, accepted);
  co_return outcome;
}

Task<Result<std::uint16_t>> Proxy::Exchange(const context::Context& ctx, const std::string& url,
                                            const constant::ExpectedStatus& expected, bool& accepted) {
  // Read once, so a switch flipped during the test does not change how this one is measured.
  const bool unified = g_unified_delay.load();
  auto u = common::http::ParseUrl(url);
  if (!u) co_return Fail(u.error());
  auto metadata = URLToMetadata(url);
  if (!metadata) co_return Fail(metadata.error());
  // The clock starts before the dial: without unified delay the result covers connecting, the TLS
  // handshake and one HEAD.
  auto start = std::chrono::steady_clock::now();
  auto dialed = co_await adapter_->DialContext(ctx, *metadata);
  if (!dialed) co_return Fail(dialed.error());
  // Takes over ownership of the dialed connection as a plain stream, so that a TLS layer can
  // replace it below.
  common::net::ConnPtr conn(dialed->release());
  // Each request has its own time-out, within the caller's deadline: a server
  // that accepts and then stays silent fails the test, never hangs it.
  auto request_deadline = [&] {
    // Worked out anew for each request, so the second one gets a full time-out of its own. With 30
    // s here and 50 s left to the caller, the request ends after 30 s.
    auto d = common::net::Clock::now() + std::chrono::nanoseconds(g_request_timeout_ns.load());
    if (auto c = ctx.Deadline(); c && *c < d) d = *c;
    return d;
  };
  (void)conn->SetDeadline(request_deadline());
  if (u->scheme == "https") {
    auto config = component::ca::GetTLSConfig({});
    if (!config) {
      (void)conn->Close();
      co_return Fail(config.error());
    }
    (*config)->server_name = u->host;
    (*config)->next_protos = {"http/1.1"};
    // The TLS layer now owns the raw connection, and the HTTP client must be built after this step
    // to speak through it.
    conn = component::tls::Client(std::move(conn), **config);
  }
  common::http::Client client(*conn);
  auto code = co_await Head(client, *u);
  if (!code) {
    (void)conn->Close();
    co_return Fail(code.error());
  }
  // The second HEAD reuses the open connection, so restarting the clock leaves out dialing and the
  // handshake: 120 ms for the first exchange and 40 ms for the second report about 40. If the
  // second fails, the test still succeeds with the first status code and the original start time.
  if (unified) {
    const auto second_start = std::chrono::steady_clock::now();
    (void)conn->SetDeadline(request_deadline());
    if (auto again = co_await Head(client, *u)) {
      code = again;
      start = second_start;
    } else if (url.starts_with("http://")) {
      log::Errorln("{} failed to get the second response from {}: {}", Name(), url, again.error().Text());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and "
          "group.url to ensure better "
          "reliability. Due to some proxy providers hijacking test addresses "
          "and not being compatible with "
          "repeated HEAD requests, using HTTP may result in failed tests.");
    }
  }
  (void)conn->Close();
  // An empty expectation accepts every status code.
  accepted = expected.empty() || expected.Check(static_cast<std::uint16_t>(*code));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return static_cast<std::uint16_t>(ms.count());
}

Result<nlohmann::json> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return inner;
  nlohmann::json j = std::move(*inner);
  // An adapter record that is not an object is replaced by an empty one, since the keys below need
  // an object. Keys the adapter already set under the same names are overwritten.
  if (!j.is_object()) j = nlohmann::json::object();
  const auto info = adapter_->GetProxyInfo();
  // This call and `ExtraDelayHistories` each take `mu_` themselves, so it must not be held here.
  j["history"] = GetDelayHistory();
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, state] : ExtraDelayHistories()) extra[url] = state;
  j["extra"] = std::move(extra);
  j["alive"] = alive_.load();
  j["name"] = Name();
  j["udp"] = SupportUDP();
  j["uot"] = SupportUOT();
  j["xudp"] = info.xudp;
  j["tfo"] = info.tfo;
  j["mptcp"] = info.mptcp;
  j["smux"] = info.smux;
  j["interface"] = info.interface_name;
  j["dialer-proxy"] = info.dialer_proxy;
  j["routing-mark"] = info.routing_mark;
  return j;
}

}  // namespace zentra::adapter
