#include "adapter/proxy.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/format/format.h"
#include "component/ca/ca.h"
#include "component/tls/conn.h"
#include "constant/metadata.h"
#include "log/log.h"

namespace zentra::adapter {
namespace {

std::atomic<bool> g_unified_delay{false};
std::mutex g_hook_mu;
URLTestHook g_hook;

void Push(std::deque<constant::DelayHistory>& history, constant::DelayHistory record) {
  history.push_back(record);
  while (history.size() > kDelayHistoryLimit) history.pop_front();
}

struct TestUrl {
  std::string scheme, host, port, target;
};

Result<TestUrl> SplitUrl(std::string_view url) {
  TestUrl out;
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return Fail(Errorf("parse \"{}\": missing protocol scheme", url));
  out.scheme = std::string(url.substr(0, colon));
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() != '/') out.target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("parse \"{}\": missing ']' in host", url));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && tail.front() == ':') out.port = std::string(tail.substr(1));
  } else {
    const auto c = authority.rfind(':');
    out.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) out.port = std::string(authority.substr(c + 1));
  }
  return out;
}

// One HEAD exchange over `conn`: the status code of the answer.
Task<Result<int>> Head(common::net::Conn& conn, const TestUrl& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + u.host + "]" : u.host;
  const bool default_port =
      u.port.empty() || (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
  if (!default_port) host += ":" + u.port;
  const std::string request =
      fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Go-http-client/1.1\r\n\r\n", u.target, host);
  auto sent = co_await conn.Write(std::as_bytes(std::span(request)));
  if (!sent) co_return Fail(sent.error());
  std::string head;
  std::array<std::byte, 2048> buf;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 64 * 1024) co_return Fail(Error("net/http: response header too large"));
    auto n = co_await conn.Read(buf);
    if (!n) co_return Fail(n.error());
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // "HTTP/1.1 204 No Content"
  const auto sp = head.find(' ');
  int code = 0;
  if (sp == std::string::npos ||
      std::from_chars(head.data() + sp + 1, head.data() + head.size(), code).ec != std::errc{})
    co_return Fail(Errorf("malformed HTTP response {}", common::format::Quote(head.substr(0, head.find('\r')))));
  co_return code;
}

}  // namespace

void SetUnifiedDelay(bool on) { g_unified_delay.store(on); }
bool UnifiedDelay() { return g_unified_delay.load(); }

void SetURLTestHook(URLTestHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

std::shared_ptr<Proxy> WrapProxyAdapter(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

Result<constant::Metadata> URLToMetadata(std::string_view url) {
  auto u = SplitUrl(url);
  if (!u) return Fail(u.error());
  if (u->port.empty()) {
    if (u->scheme == "http") {
      u->port = "80";
    } else if (u->scheme == "https") {
      u->port = "443";
    } else {
      return Fail(Errorf("{} scheme not Support", url));
    }
  }
  constant::Metadata m;
  const bool v6 = u->host.find(':') != std::string::npos;
  if (auto set = m.SetRemoteAddress(v6 ? fmt::format("[{}]:{}", u->host, u->port) : u->host + ":" + u->port); !set)
    return Fail(set.error());
  return m;
}

bool Proxy::AliveForTestUrl(std::string_view url) const {
  std::lock_guard lock(mu_);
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
  for (const auto& [url, state] : extra_) out[url] = {state.alive, {state.history.begin(), state.history.end()}};
  return out;
}

std::uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  std::lock_guard lock(mu_);
  auto it = extra_.find(url);
  if (it == extra_.end()) return constant::kNoDelay;
  constant::ProxyState state{it->second.alive, {}};
  if (!it->second.history.empty()) state.history.push_back(it->second.history.back());
  return constant::LastDelay(&state);
}

void Proxy::Record(const std::string& url, Result<std::uint16_t> delay, bool accepted) {
  URLTestHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  const std::uint16_t measured = delay ? *delay : 0;
  if (hook) hook(url, Name(), measured);
  const auto now = std::chrono::system_clock::now();
  const bool reachable = delay.has_value();
  std::lock_guard lock(mu_);
  alive_.store(reachable);
  Push(history_, {now, measured});
  auto& entry = extra_[url];
  entry.alive = reachable && accepted;
  Push(entry.history, {now, entry.alive ? measured : std::uint16_t{0}});
}

Task<Result<std::uint16_t>> Proxy::URLTest(const context::Context& ctx, std::string url,
                                           constant::ExpectedStatus expected) {
  bool accepted = false;
  auto outcome = co_await Exchange(ctx, url, expected, accepted);
  Record(url, outcome, accepted);
  co_return outcome;
}

Task<Result<std::uint16_t>> Proxy::Exchange(const context::Context& ctx, const std::string& url,
                                            const constant::ExpectedStatus& expected, bool& accepted) {
  const bool unified = g_unified_delay.load();
  auto u = SplitUrl(url);
  if (!u) co_return Fail(u.error());
  auto metadata = URLToMetadata(url);
  if (!metadata) co_return Fail(metadata.error());
  auto start = std::chrono::steady_clock::now();
  auto dialed = co_await adapter_->DialContext(ctx, *metadata);
  if (!dialed) co_return Fail(dialed.error());
  common::net::ConnPtr conn(dialed->release());
  if (u->scheme == "https") {
    auto config = component::ca::GetTLSConfig({});
    if (!config) {
      (void)conn->Close();
      co_return Fail(config.error());
    }
    (*config)->server_name = u->host;
    (*config)->next_protos = {"http/1.1"};
    conn = component::tls::Client(std::move(conn), **config);
  }
  auto code = co_await Head(*conn, *u);
  if (!code) {
    (void)conn->Close();
    co_return Fail(code.error());
  }
  if (unified) {
    const auto second_start = std::chrono::steady_clock::now();
    if (auto again = co_await Head(*conn, *u)) {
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
  accepted = expected.empty() || expected.Check(static_cast<std::uint16_t>(*code));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return static_cast<std::uint16_t>(ms.count());
}

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return inner;
  auto j = nlohmann::json::parse(*inner, nullptr, false);
  if (!j.is_object()) j = nlohmann::json::object();
  const auto info = adapter_->GetProxyInfo();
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
  return j.dump();
}

}  // namespace zentra::adapter
