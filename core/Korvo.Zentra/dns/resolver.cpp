// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/resolver.h"

#include <atomic>

#include "common/format/format.h"
#include "common/picker/picker.h"
#include "config/domain_tree.h"
#include "config/parser.h"
#include "dns/oneshot.h"
#include "log/log.h"

namespace zentra::dns {
namespace {

using common::netip::Addr;
using component::resolver::Addrs;
using component::resolver::ErrIPNotFound;
using component::resolver::ErrIPVersion;
using Shared = common::singleflight::Shared<Msg>;

const Error ErrAllFailed{"all DNS requests failed"};
const Error ErrNoQuestion{"should have one question at least"};
const Error ErrNoECH{"no ECH config found in DNS records"};

constexpr std::chrono::milliseconds kDefaultIPv6Timeout{100};

bool IsContextError(const Error& e) { return e.Is(context::ErrDeadlineExceeded) || e.Is(context::ErrCanceled); }

std::string IPList(const std::vector<Addr>& ips) {
  std::vector<std::string> texts;
  texts.reserve(ips.size());
  for (const auto& ip : ips) texts.push_back(ip.String());
  return common::format::List(texts);
}

class DomainTriePolicy final : public Policy {
 public:
  explicit DomainTriePolicy(config::DomainTree<Clients> tree) : tree_(std::move(tree)) {}
  Clients Match(std::string_view domain) const override {
    if (const Clients* c = tree_.Search(domain)) return *c;
    return {};
  }

 private:
  config::DomainTree<Clients> tree_;
};

class DomainMatcherPolicy final : public Policy {
 public:
  DomainMatcherPolicy(constant::DomainMatcherPtr m, Clients c) : matcher_(std::move(m)), clients_(std::move(c)) {}
  Clients Match(std::string_view domain) const override {
    if (matcher_->MatchDomain(domain)) return clients_;
    return {};
  }

 private:
  constant::DomainMatcherPtr matcher_;
  Clients clients_;
};

// Sets up what Main, Proxy, Direct and the default resolver have in common. Each call makes a
// separate cache, and main_ stays empty until NewResolver fills it.
ResolverPtr MakeResolver(const config::DNS& c) {
  auto r = std::make_shared<Resolver>();
  r->ipv6_ = c.IPv6;
  r->ipv6_timeout_ = std::chrono::milliseconds(c.IPv6Timeout);
  r->cache_ = NewCache(c.CacheAlgorithm, c.CacheMaxSize);
  return r;
}

}  // namespace

// Asks the clients side by side and takes the first usable answer the picker gets.
// kDnsRequestTimeout bounds the whole batch, within ctx.
Task<BatchResult> BatchExchange(const context::Context& ctx, const Clients& clients, const Msg& query) {
  BatchResult out;
  auto ex = co_await asio::this_coro::executor;
  auto [picker, pctx] = common::picker::Picker<Msg>::WithTimeout(ex, ctx, kDnsRequestTimeout);
  const msg::Question q = query.Question.empty() ? msg::Question{} : query.Question.front();
  const std::string domain(msg::TrimDot(q.Name));
  const std::string type = msg::TypeToString(q.Qtype);
  auto shared_query = std::make_shared<const Msg>(query);
  for (const auto& client : clients) {
    // An rcode client ends the batch. In a list of server, rcode client, server, the first may
    // already have been started, the last is never asked, and the rcode client's message is the
    // result.
    if (IsRCodeClient(client.get())) {
      out.msg = co_await client->ExchangeContext(pctx, *shared_query);
      out.cacheable = false;
      picker->Close();
      co_await picker->Wait();
      co_return out;
    }
    picker->Go([client, c = pctx, shared_query, domain, type]() -> Task<Result<Msg>> {
      log::Debugln("[DNS] resolve {} {} from {}", domain, type, client->Address());
      auto m = co_await client->ExchangeContext(c, *shared_query);
      if (!m) co_return m;
      // SERVFAIL and REFUSED become errors, so that a quick refusal does not win over a client
      // that may still resolve the name. Other codes, NXDOMAIN among them, count as answers.
      if (m->Hdr.Rcode == msg::RcodeServerFailure || m->Hdr.Rcode == msg::RcodeRefused)
        co_return Fail(Error("server failure: " + msg::RcodeToString(m->Hdr.Rcode)));
      log::Debugln("[DNS] {} --> {} {} from {}", domain, IPList(MsgToIP(*m)), type, client->Address());
      co_return m;
    });
  }
  auto best = co_await picker->Wait();
  if (best) {
    out.msg = std::move(*best);
    co_return out;
  }
  if (auto first = picker->Err()) {
    // Wraps both errors so that the cause can still be tested for: ExchangeContext looks for a
    // deadline or a cancel inside a failed batch.
    out.msg = Fail(Error::WrapAll(fmt::format("{}, first error: {}", ErrAllFailed.Text(), first->Text()),
                                  {ErrAllFailed, *first}));
  } else {
    out.msg = Fail(ErrAllFailed);
  }
  co_return out;
}

// Serves from the cache when it can. An expired entry is still returned at once, and Refresh
// renews it for later callers; on a miss the caller waits for the exchange.
Task<Result<Msg>> Resolver::ExchangeContext(const context::Context& ctx, const Msg& query) {
  if (query.Question.empty()) co_return Fail(ErrNoQuestion);
  const msg::Question& q = query.Question.front();
  const std::string key = q.String();
  Result<Msg> out = Fail(Error("no answer"));
  bool refresh = false;
  if (auto entry = cache_->GetWithExpire(key)) {
    auto [copy, expired] = ServeCached(*entry);
    log::Debugln("[DNS] cache hit {} --> {} {}, expire at {}", msg::TrimDot(q.Name), IPList(MsgToIP(copy)),
                 msg::TypeToString(q.Qtype), common::format::DateTime(entry->expires));
    refresh = expired;
    out = std::move(copy);
  } else {
    out = co_await ExchangeWithoutCache(ctx, query);
  }
  // A caller whose context ended gets its error now, while the query runs again in the background
  // so that a repeat may find the answer cached.
  if (refresh || (!out && IsContextError(out.error()))) {
    auto ex = co_await asio::this_coro::executor;
    Refresh(ex, query);
  }
  co_return out;
}

// Refills the cache in the background, under a context of its own.
void Resolver::Refresh(const asio::any_io_executor& ex, const Msg& query) {
  // The coroutine is detached and may outlive the caller's reference to `query`, hence the strong
  // pointer to the resolver and the copy of the message.
  auto self = shared_from_this();
  auto copy = std::make_shared<const Msg>(query);
  asio::co_spawn(
      ex,
      [self, copy]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), kDnsRequestTimeout);
        (void)co_await self->ExchangeWithoutCache(ctx, *copy);
        cancel();
      },
      asio::detached);
}

// Runs the exchange through group_, keyed by the question text, so equal questions asked at the
// same time share one run. The query must have a question; ExchangeContext checks that first.
Task<Result<Msg>> Resolver::ExchangeWithoutCache(const context::Context& ctx, const Msg& query) {
  const msg::Question q = query.Question.front();
  const std::string key = q.String();
  auto self = shared_from_this();
  auto shared_query = std::make_shared<const Msg>(query);
  auto failures = std::make_shared<std::atomic<int>>(0);

  // The shared exchange: its own 5 s context, so that a caller giving up does
  // not end what others wait for.
  auto fn = [self, shared_query, failures, q, key]() -> Task<Result<Msg>> {
    auto ex = co_await asio::this_coro::executor;
    auto [c, cancel] = context::WithTimeout(ex, context::Context::Background(), kDnsRequestTimeout);
    BatchResult r;
    // Address queries may involve the fallback servers, so IPExchange picks their clients. Other
    // types go to the matching policy's clients, or to main_ without a match.
    if (IsIPRequest(q)) {
      r.msg = co_await self->IPExchange(c, *shared_query);
    } else {
      Clients clients = self->MatchPolicy(*shared_query);
      r = co_await BatchExchange(c, clients.empty() ? self->main_ : clients, *shared_query);
    }
    cancel();
    if (!r.msg) {
      failures->fetch_add(1);
      co_return r.msg;
    }
    if (r.cacheable) {
      auto& extra = r.msg->Extra;
      // OPT describes one DNS exchange, not the name, so it must not be cached. It is erased from
      // r.msg itself, so the callers of this exchange do not get it either.
      std::erase_if(extra, [](const msg::RR& rr) { return rr.Type == msg::TypeOPT; });
      PutMsgToCache(*self->cache_, key, q, *r.msg);
    }
    co_return r.msg;
  };

  auto ex = co_await asio::this_coro::executor;
  // Do gets a coroutine of its own because the caller has to be able to leave on ctx while Do is
  // still busy; the slot carries the result across.
  auto start = [self, key, fn, ex]() {
    auto slot = std::make_shared<OneShot<Shared>>();
    asio::co_spawn(
        ex,
        [self, key, fn, slot]() -> Task<void> {
          auto r = co_await self->group_.Do(key, fn);
          slot->Set(std::move(r));
        },
        asio::detached);
    return slot;
  };

  auto slot = start();
  auto got = co_await slot->Wait(ctx);
  // This slot is never closed empty, so no value means that ctx ended first. TryGet catches a
  // result that came in just after the wait gave up.
  if (!got) {
    if (auto late = slot->TryGet()) {
      got = std::move(late);
    } else {
      // Nobody waits any more: a watcher tries once more when the exchange
      // failed for this caller alone, which refills the cache.
      asio::co_spawn(
          ex,
          [slot, failures, start]() -> Task<void> {
            // Waits without a deadline, as fn limits its own exchange. The slot of the second run
            // is dropped: that run matters only for what it puts in the cache.
            auto r = co_await slot->Wait(context::Context::Background());
            if (r && !r->result && !r->shared && failures->load() <= 3) (void)start();
          },
          asio::detached);
      co_return Fail(ctx.Err().value_or(context::ErrCanceled));
    }
  }
  if (!got->result) co_return Fail(got->result.error());
  co_return *got->result;
}

// The order decides: a policy match wins outright, then a domain filter can send the name to the
// fallback alone, and only then is main_ asked. A name that matches both a policy and a filter
// therefore stays with the policy's clients, even if they fail.
Task<Result<Msg>> Resolver::IPExchange(const context::Context& ctx, const Msg& query) {
  if (Clients c = MatchPolicy(query); !c.empty()) {
    auto r = co_await BatchExchange(ctx, c, query);
    co_return std::move(r.msg);
  }
  if (ShouldOnlyQueryFallback(query)) {
    auto r = co_await BatchExchange(ctx, fallback_, query);
    co_return std::move(r.msg);
  }
  auto main = co_await BatchExchange(ctx, main_, query);
  if (fallback_.empty()) co_return main.msg;
  if (main.msg) {
    auto ips = MsgToIP(*main.msg);
    // Main's answer is kept only if it has an address and no IP filter matches any of them. One
    // filtered address out of three is enough to turn to the fallback, whose result is then final,
    // even an error.
    if (!ips.empty() && !ShouldIPFallback(ips)) co_return main.msg;
  }
  // Main and fallback are never asked at once: the fallback only now.
  auto r = co_await BatchExchange(ctx, fallback_, query);
  co_return std::move(r.msg);
}

// The first policy in configured order that gives clients decides, so an earlier broad entry hides
// a later narrower one. An empty result means that no policy applies.
Clients Resolver::MatchPolicy(const Msg& m) const {
  if (policy_.empty() || m.Question.empty()) return {};
  const std::string_view domain = msg::TrimDot(m.Question.front().Name);
  if (domain.empty()) return {};
  for (const auto& p : policy_)
    if (Clients c = p->Match(domain); !c.empty()) return c;
  return {};
}

bool Resolver::ShouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallback_domain_filters_.empty() || m.Question.empty()) return false;
  const std::string_view domain = msg::TrimDot(m.Question.front().Name);
  if (domain.empty()) return false;
  for (const auto& f : fallback_domain_filters_)
    if (f->MatchDomain(domain)) return true;
  return false;
}

bool Resolver::ShouldIPFallback(const std::vector<Addr>& ips) const {
  for (const auto& ip : ips)
    for (const auto& f : fallback_ip_filters_)
      if (f->MatchIp(ip)) return true;
  return false;
}

Task<Result<Addrs>> Resolver::LookupIPType(const context::Context& ctx, const std::string& host, std::uint16_t type) {
  if (auto ip = common::netip::ParseAddr(host)) {
    // A literal needs no query. An IPv4-mapped IPv6 literal is unmapped first, so it satisfies an
    // A lookup and fails an AAAA one with ErrIPVersion.
    const Addr a = ip->Unmap();
    if ((type == msg::TypeA && a.Is4()) || (type == msg::TypeAAAA && a.Is6())) co_return Addrs{a};
    co_return Fail(ErrIPVersion);
  }
  Msg query;
  query.SetQuestion(host, type);
  auto answer = co_await ExchangeContext(ctx, query);
  if (!answer) co_return Fail(answer.error());
  auto ips = MsgToIP(*answer);
  // A reply without addresses counts as a failure, so success means at least one; LookupIP relies
  // on that when it turns to IPv6.
  if (ips.empty()) co_return Fail(ErrIPNotFound);
  co_return ips;
}

Task<Result<Addrs>> Resolver::LookupIPv4(const context::Context& ctx, std::string host) {
  co_return co_await LookupIPType(ctx, host, msg::TypeA);
}

Task<Result<Addrs>> Resolver::LookupIPv6(const context::Context& ctx, std::string host) {
  co_return co_await LookupIPType(ctx, host, msg::TypeAAAA);
}

// Asks for AAAA in a detached coroutine and for A in this one. IPv4 addresses come first in the
// result.
Task<Result<Addrs>> Resolver::LookupIP(const context::Context& ctx, std::string host) {
  auto self = shared_from_this();
  auto v6 = std::make_shared<OneShot<Addrs>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [self, ctx, host, v6]() -> Task<void> {
        auto r = co_await self->LookupIPType(ctx, host, msg::TypeAAAA);
        if (r) v6->Set(std::move(*r));
        // After Set this changes nothing. After a failed lookup it wakes the waiter, who would
        // otherwise sit until its context ended.
        v6->Close();
      },
      asio::detached);
  auto v4 = co_await LookupIPType(ctx, host, msg::TypeA);
  if (!v4) {
    // Without IPv4 addresses the IPv6 answer is the whole answer: it is
    // waited for as long as the query may run, and nothing is not success.
    auto only6 = co_await v6->Wait(ctx);
    if (only6) co_return std::move(*only6);
    co_return Fail(ErrIPNotFound);
  }
  // The extra wait starts when the A answer is in, not with the queries. With the default of 100
  // ms, an A answer at 40 ms gives AAAA until 140 ms; an AAAA answer at 200 ms is left out of this
  // result.
  const auto timeout = ipv6_timeout_.count() > 0 ? ipv6_timeout_ : kDefaultIPv6Timeout;
  auto [timer, cancel] = context::WithTimeout(ex, ctx, timeout);
  auto got6 = co_await v6->Wait(timer);
  cancel();
  Addrs out = std::move(*v4);
  if (got6) out.insert(out.end(), got6->begin(), got6->end());
  co_return out;
}

Task<Result<std::vector<std::uint8_t>>> Resolver::ResolveECH(const context::Context& ctx, std::string host) {
  Msg query;
  query.SetQuestion(host, msg::TypeHTTPS);
  auto answer = co_await ExchangeContext(ctx, query);
  if (!answer) co_return Fail(answer.error());
  for (const auto& rr : answer->Answer) {
    const auto* svcb = rr.As<msg::SVCBData>();
    if (rr.Type != msg::TypeHTTPS || svcb == nullptr) continue;
    for (const auto& p : svcb->Params)
      if (p.Key == msg::SVCBKeyECH) co_return p.Value;
  }
  co_return Fail(ErrNoECH);
}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  // NewResolver gives a default resolver to Main only, so the clients that look up server host
  // names are reset by way of Main.
  if (default_resolver_) default_resolver_->ResetConnection();
}

void Resolvers::ClearCache() {
  for (const auto& r : {Main, Proxy, Direct})
    if (r) r->ClearCache();
}

void Resolvers::ResetConnection() {
  for (const auto& r : {Main, Proxy, Direct})
    if (r) r->ResetConnection();
}

ResolversPtr NewResolver(const config::DNS& c) {
  // The default resolver serves the other clients' own host names.
  auto def = MakeResolver(c);
  def->ipv6_ = false;
  def->main_ = Transform(c.DefaultNameserver, nullptr);

  // Equal nameservers of every list share one client (and its connections).
  std::vector<std::pair<config::NameServer, ClientPtr>> made;
  // Looks for an equal server in `made` before building a client: one listed under both NameServer
  // and Fallback gets a single client held by both lists. The order of the input is kept.
  auto clients_of = [&](const std::vector<config::NameServer>& servers) {
    Clients out;
    for (const auto& ns : servers) {
      ClientPtr found;
      for (const auto& [seen, client] : made) {
        if (seen == ns) {
          found = client;
          break;
        }
      }
      if (!found) {
        found = Transform({ns}, def).front();
        made.emplace_back(ns, found);
      }
      out.push_back(found);
    }
    return out;
  };

  auto out = std::make_shared<Resolvers>();
  out->Main = MakeResolver(c);
  out->Main->main_ = clients_of(c.NameServer);
  out->Main->default_resolver_ = def;
  if (!c.ProxyServerNameserver.empty()) {
    out->Proxy = MakeResolver(c);
    out->Proxy->main_ = clients_of(c.ProxyServerNameserver);
  }
  if (!c.DirectNameServer.empty()) {
    out->Direct = MakeResolver(c);
    out->Direct->main_ = clients_of(c.DirectNameServer);
  }
  if (!c.Fallback.empty()) {
    out->Main->fallback_ = clients_of(c.Fallback);
    out->Main->fallback_ip_filters_.assign(c.FallbackIPFilter.begin(), c.FallbackIPFilter.end());
    out->Main->fallback_domain_filters_.assign(c.FallbackDomainFilter.begin(), c.FallbackDomainFilter.end());
  }
  // Consecutive domain entries share one trie; a matcher entry closes it, so
  // the configured order of domain groups and matchers is kept.
  std::optional<config::DomainTree<Clients>> open;
  // Turns the open trie into a policy. Entries a.test, b.test, a matcher, then c.test give three
  // policies: a trie of two, the matcher, a trie of one. The reset is needed because a moved-from
  // optional still counts as set.
  auto close = [&] {
    if (open) out->Main->policy_.push_back(std::make_shared<DomainTriePolicy>(std::move(*open)));
    open.reset();
  };
  for (const auto& p : c.NameServerPolicy) {
    if (p.Matcher) {
      close();
      out->Main->policy_.push_back(std::make_shared<DomainMatcherPolicy>(p.Matcher, clients_of(p.NameServers)));
      continue;
    }
    if (!open) open.emplace();
    // A domain the tree refuses costs only that entry: it is logged and the loop goes on.
    if (auto ok = open->Insert(p.Domain, clients_of(p.NameServers)); !ok)
      log::Warnln("[DNS] nameserver-policy {}: {}", p.Domain, ok.error());
  }
  close();
  // Has to follow the last close(), or Direct would miss the final trie. Only pointers are copied,
  // so both resolvers share the policies.
  if (out->Direct && c.DirectFollowPolicy) out->Direct->policy_ = out->Main->policy_;
  return out;
}

// Wraps a single client as a resolver with neither policy nor fallback, so a query that misses the
// cache goes to that client.
ResolverPtr NewResolverOf(ClientPtr client) {
  auto r = std::make_shared<Resolver>();
  r->cache_ = NewCache("", 0);
  r->main_.push_back(std::move(client));
  return r;
}

}  // namespace zentra::dns
