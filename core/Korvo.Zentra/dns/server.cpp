// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/server.h"

#include <atomic>
#include <mutex>

#include "common/coro/owned.h"
#include "common/net/socket/udp_conn.h"
#include "common/sockopt/sockopt.h"
#include "dns/hosts.h"
#include "dns/relay.h"
#include "listener/inbound/inbound.h"
#include "log/log.h"

namespace zentra::dns {
namespace {

using common::netip::Addr;
using namespace std::chrono_literals;

// Answers DNS queries through a chain of handlers, where a stage either builds the reply itself or
// awaits the next one and may rework what comes back. NewHandler builds the chain, and
// ReCreateServer puts it into an atomic slot that the UDP and TCP loops share, so the chain can
// change while the sockets stay open. A query from the network passes ServeWith, which loads the
// chain, and then HandlerWithContext, which refuses a message without a question; the stages rely
// on that check when they call Question.front(). The running server is one process-wide record
// guarded by g_mu, while the loops work on shared pointers of their own and take no lock.
constexpr std::uint32_t kHostsTTL = 10;
constexpr std::uint32_t kFakeTTL = 1;
// An idle TCP client is let go after this.
constexpr auto kTcpIdle = 10s;
// The floor for UDP replies: it holds for a query without EDNS0 and for one that announces a
// smaller size.
constexpr std::size_t kMinUDPSize = 512;

const Error ErrServerNoQuestion{"at least one question is required"};

// The reply form: the query's id, opcode and first question, the response
// flag, its recursion-desired and checking-disabled flags; then `rcode`,
// authoritative and recursion available.
void Answered(Msg& m, const Msg& q, std::uint16_t rcode) {
  // SetReply goes first because it writes header fields anew from the query, the rcode among them.
  // The answer records that callers added before this call stay in place.
  m.SetReply(q);
  m.Hdr.Rcode = rcode;
  m.Hdr.Authoritative = true;
  m.Hdr.RecursionAvailable = true;
}

// Question names carry a final dot on the wire ("h.test."), while hosts, pool and mapping are
// asked without it ("h.test"). Letter case is left as the client sent it.
std::string HostOf(const msg::Question& q) { return std::string(msg::TrimDot(q.Name)); }

msg::RR Record(const std::string& owner, std::uint16_t type, msg::RData data, std::uint32_t ttl) {
  msg::RR rr;
  rr.Name = owner;
  rr.Type = type;
  rr.Class = msg::ClassINET;
  rr.Ttl = ttl;
  rr.Data = std::move(data);
  return rr;
}

void Remember(Mapping& mapping, const Addr& ip, const std::string& host, std::chrono::seconds ttl) {
  mapping.SetWithExpire(ip.Unmap(), host, std::chrono::system_clock::now() + ttl);
}

// Stands outermost, so a static entry wins over fake addresses and over the resolver. A name
// without an entry goes on with its query unchanged.
class HostsStage final : public Handler {
 public:
  HostsStage(HandlerPtr next, component::resolver::HostsPtr hosts, MappingPtr mapping)
      : next_(std::move(next)), hosts_(std::move(hosts)), mapping_(std::move(mapping)) {}

  Task<Result<Msg>> Serve(const context::Context& ctx, const Msg& q) const override {
    const msg::Question& question = q.Question.front();
    // IsIPRequest has to let CNAME through as well, since that type is handled just below.
    // Whatever is neither CNAME nor A is answered as AAAA further down, so a wider IsIPRequest
    // would need a new branch there.
    if (!IsIPRequest(question)) co_return co_await next_->Serve(ctx, q);
    const std::string host = HostOf(question);
    if (question.Qtype == msg::TypeCNAME) {
      const std::string domain = hosts_->SearchDomain(host);
      if (domain.empty()) co_return co_await next_->Serve(ctx, q);
      Msg reply = q;
      reply.Answer.push_back(Record(question.Name, msg::TypeCNAME, msg::NameData{msg::Fqdn(domain)}, kHostsTTL));
      Answered(reply, q, msg::RcodeSuccess);
      co_return reply;
    }
    auto ips = hosts_->Search(host);
    // Once the name has addresses the reply is made here, even if none fits the type: a name with
    // just fd00::6 gives an A query an empty success instead of a trip to the resolver.
    if (!ips.empty()) {
      Msg reply = q;
      for (const auto& ip : ips) {
        if (question.Qtype == msg::TypeA) {
          if (!ip.Unmap().Is4()) continue;
          reply.Answer.push_back(Record(question.Name, msg::TypeA, msg::AData{ip.Unmap()}, kHostsTTL));
        } else {
          reply.Answer.push_back(
              Record(question.Name, msg::TypeAAAA, msg::AAAAData{Addr::From16(ip.As16())}, kHostsTTL));
        }
        // Recorded for as long as the client may keep the record, 10 s. Unlike MappingStage this
        // has no global-unicast test, so a loopback address from the hosts is recorded too.
        if (mapping_) Remember(*mapping_, ip, host, std::chrono::seconds(kHostsTTL));
      }
      Answered(reply, q, msg::RcodeSuccess);
      co_return reply;
    }
    // An alias of a name without an entry of its own: that name is asked
    // further down and the answer is given under a CNAME.
    const std::string target = AliasEnd(host);
    if (target.empty()) co_return co_await next_->Serve(ctx, q);
    Msg rewritten = q;
    rewritten.Question.front().Name = msg::Fqdn(target);
    // The later stages see the target instead of the alias. In fake-IP mode the client therefore
    // gets the fake address of the target, and MappingStage files a real address under the
    // target's name.
    auto r = co_await next_->Serve(ctx, rewritten);
    if (!r) co_return r;
    // The client matches a reply by id and question, so both go back to what it sent; below this
    // point the question named the target.
    r->Hdr.Id = q.Hdr.Id;
    r->Question = q.Question;
    r->Answer.insert(r->Answer.begin(),
                     Record(question.Name, msg::TypeCNAME, msg::NameData{msg::Fqdn(target)}, kHostsTTL));
    co_return r;
  }

 private:
  // The last name of `host`'s alias chain when that name has no entry;
  // empty when `host` is no alias or the chain loops.
  std::string AliasEnd(const std::string& host) const {
    std::string name = hosts_->SearchDomain(host);
    if (name.empty()) return {};
    // The bound ends a loop such as a to b to a, where no lookup comes back empty. A chain that
    // runs past it gives an empty result too, and Serve then forwards the name as asked. For
    // alias.test the first lookup gives target.test, the second gives nothing, and target.test is
    // returned.
    for (int hop = 0; hop < kMaxHostAliasHops; ++hop) {
      std::string next = hosts_->SearchDomain(name);
      if (next.empty()) return name;
      name = std::move(next);
    }
    return {};
  }

  HandlerPtr next_;
  component::resolver::HostsPtr hosts_;
  // Null when there is no enhancer or it has no table; then nothing is recorded.
  MappingPtr mapping_;
};

// Gives A queries an address from the pool and keeps clients from learning the real one by another
// record type. Types not named in the switch, such as TXT, get their true answer from further
// down.
class FakeIPStage final : public Handler {
 public:
  FakeIPStage(HandlerPtr next, component::fakeip::PoolPtr pool) : next_(std::move(next)), pool_(std::move(pool)) {}

  Task<Result<Msg>> Serve(const context::Context& ctx, const Msg& q) const override {
    const msg::Question& question = q.Question.front();
    const std::string host = HostOf(question);
    // Tested before the type, so that a skipped name gets real answers for all its types, AAAA
    // included.
    if (pool_->ShouldSkipped(host)) co_return co_await next_->Serve(ctx, q);
    switch (question.Qtype) {
      case msg::TypeA: {
        const Addr ip = pool_->Lookup(host);
        // An invalid address means the pool gave none for this name; the query is then answered
        // like that of a skipped name.
        if (!ip.IsValid()) co_return co_await next_->Serve(ctx, q);
        Msg reply = q;
        reply.Answer = {Record(question.Name, msg::TypeA, msg::AData{ip}, kFakeTTL)};
        SetMsgTTL(reply, kFakeTTL);
        Answered(reply, q, msg::RcodeSuccess);
        co_return reply;
      }
      // An empty success tells the client that the name exists without such a record. A real AAAA,
      // or the address hints that SVCB and HTTPS records can carry, would let it connect past the
      // fake address.
      case msg::TypeAAAA:
      case msg::TypeSVCB:
      case msg::TypeHTTPS:
        co_return HandleMsgWithEmptyAnswer(q);
      default:
        co_return co_await next_->Serve(ctx, q);
    }
  }

 private:
  HandlerPtr next_;
  component::fakeip::PoolPtr pool_;
};

// Works on the way back: it lets the rest of the chain answer, then notes which name each usable
// address was given for, so that a later connection to the address can be traced to the name.
class MappingStage final : public Handler {
 public:
  MappingStage(HandlerPtr next, MappingPtr mapping) : next_(std::move(next)), mapping_(std::move(mapping)) {}

  Task<Result<Msg>> Serve(const context::Context& ctx, const Msg& q) const override {
    const msg::Question& question = q.Question.front();
    if (!IsIPRequest(question)) co_return co_await next_->Serve(ctx, q);
    auto r = co_await next_->Serve(ctx, q);
    if (!r) co_return r;
    // The name asked for is recorded, not the owner of the record. For an answer that runs over a
    // CNAME, the address is thus filed under the name the client knows.
    const std::string host = HostOf(question);
    for (const auto& rr : r->Answer) {
      Addr ip;
      if (const auto* a = rr.As<msg::AData>()) {
        ip = a->A;
      } else if (const auto* aaaa = rr.As<msg::AAAAData>()) {
        ip = aaaa->AAAA;
      } else {
        continue;
      }
      if (!ip.IsValid() || !ip.IsGlobalUnicast()) continue;
      // A TTL of 0 counts as 1 s, since otherwise the entry would expire the moment it is made.
      Remember(*mapping_, ip, host, std::chrono::seconds(std::max<std::uint32_t>(rr.Ttl, 1)));
    }
    co_return r;
  }

 private:
  HandlerPtr next_;
  MappingPtr mapping_;
};

// The end of the chain: it has no next stage and asks the resolver.
class ResolverStage final : public Handler {
 public:
  explicit ResolverStage(ResolverPtr r) : r_(std::move(r)) {}

  Task<Result<Msg>> Serve(const context::Context& ctx, const Msg& q) const override {
    if (!r_->IPv6() && q.Question.front().Qtype == msg::TypeAAAA) co_return HandleMsgWithEmptyAnswer(q);
    auto r = co_await r_->ExchangeContext(ctx, q);
    if (!r) {
      log::Debugln("[DNS Server] Exchange {} failed: {}", q.Question.front().String(), r.error());
      co_return r;
    }
    // SetReply overwrites the rcode, so it is saved and put back; without that a name error from
    // upstream would reach the client as a success. SetReply also gives the answer the id and
    // question of this query.
    const std::uint16_t rcode = r->Hdr.Rcode;
    r->SetReply(q);
    r->Hdr.Rcode = rcode;
    r->Hdr.Authoritative = true;
    co_return r;
  }

 private:
  ResolverPtr r_;
};

// ---- The network server.

struct Running {
  // Compared as text with the address of the next call, so two spellings of one endpoint count as
  // different addresses.
  std::string address;
  // The slot itself stays the same for the life of the sockets, and a reload replaces what it
  // holds. The loops own a share of it, so it outlives the reset of this record.
  std::shared_ptr<std::atomic<HandlerPtr>> handler;
  std::shared_ptr<common::net::socket::UdpConn> udp;
  listener::inbound::TcpListenerPtr tcp;
  std::string udp_addr, tcp_addr;
};

// Guards g_server. Functions with "Locked" in their name expect the caller to hold it.
std::mutex g_mu;
Running g_server;

HandlerPtr Current(const std::shared_ptr<std::atomic<HandlerPtr>>& h) { return h->load(); }

// The slot is taken by value so that the coroutine frame owns it. The context and the query are
// references, which the awaiting caller has to keep alive until the answer is there.
Task<Result<Msg>> ServeWith(std::shared_ptr<std::atomic<HandlerPtr>> h, const context::Context& ctx, const Msg& q) {
  // The chain of the moment the query arrived, kept for its whole run.
  HandlerPtr chain = Current(h);
  co_return co_await HandlerWithContext(ctx, chain, q);
}

// Without EDNS0 the limit is 512; an announced 400 is raised to 512, and an announced 1232 is
// taken as it is.
std::size_t UDPLimit(const Msg& q) {
  if (const msg::RR* opt = q.IsEdns0()) return std::max<std::size_t>(kMinUDPSize, msg::UDPSize(*opt));
  return kMinUDPSize;
}

// Runs detached, so it owns all it needs: a share of the socket and of the slot, and its own copy
// of the datagram.
Task<void> AnswerDatagram(std::shared_ptr<common::net::socket::UdpConn> sock,
                          std::shared_ptr<std::atomic<HandlerPtr>> h, std::vector<std::byte> query,
                          common::net::Addr from) {
  // Parsed here for the size limit; AnswerBytes is handed the raw bytes.
  auto q = msg::Unpack(query);
  if (!q) co_return;  // not a DNS message: nothing to answer
  const std::size_t limit = UDPLimit(*q);
  // Temporaries are kept out of co_await expressions: g++ 12 mishandles them.
  const ServeFn serve = [h](const context::Context& ctx, const Msg& m) { return ServeWith(h, ctx, m); };
  const context::Context background = context::Context::Background();
  auto answer = co_await AnswerBytes(background, query, limit, serve);
  if (!answer) co_return;
  (void)co_await sock->WriteTo(std::as_bytes(std::span(*answer)), from);
}

Task<void> ServeUDP(std::shared_ptr<common::net::socket::UdpConn> sock, std::shared_ptr<std::atomic<HandlerPtr>> h) {
  // Larger than any UDP payload can be, so no datagram is cut short.
  std::vector<std::byte> buf(65535);
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto got = co_await sock->ReadFrom(buf);
    if (!got) {
      // A negative handle is the sign that StopLocked closed the socket, and it ends the loop.
      // Other read errors concern one datagram, and reading goes on.
      if (sock->NativeHandle() < 0) co_return;  // closed
      continue;
    }
    // The bytes are copied because the next read overwrites buf. A coroutine per query keeps a
    // slow upstream from holding up the others, so replies may leave in another order than the
    // queries came.
    asio::co_spawn(ex, AnswerDatagram(sock, h, std::vector<std::byte>(buf.begin(), buf.begin() + got->size), got->from),
                   asio::detached);
  }
}

Task<void> ServeTCP(common::net::ConnPtr conn, std::shared_ptr<std::atomic<HandlerPtr>> h) {
  // The lambda holds the slot rather than a chain, so a chain swapped in by a reload serves the
  // next query of a connection that is already open.
  ServeFn serve = [h](const context::Context& ctx, const Msg& m) { return ServeWith(h, ctx, m); };
  const context::Context background = context::Context::Background();
  (void)co_await ServeStream(background, *conn, kTcpIdle, std::move(serve));
  (void)conn->Close();
}

void StopLocked() {
  if (g_server.tcp) g_server.tcp->Close();
  if (g_server.udp) {
    // The port is free at once for a listener opened next; the socket closes
    // on its own context, which nobody waits for.
    auto udp = g_server.udp;
    auto ex = udp->Executor();
    // On the socket's own context it can be closed right here. From elsewhere the address is
    // released at once and the close is posted; the lambda's copy keeps the socket alive until
    // then.
    if (common::coro::RunningIn(ex)) {
      (void)udp->Close();
    } else {
      udp->ReleaseAddress();
      asio::post(ex, [udp] { (void)udp->Close(); });
    }
  }
  // Clearing the address matters too: the next call with the same address then opens new sockets
  // instead of swapping a chain that nobody serves.
  g_server = Running{};
}

}  // namespace

HandlerPtr Compose(const std::vector<Middleware>& stages, HandlerPtr last) {
  HandlerPtr h = std::move(last);
  // Wrapped from the last to the first: for hosts and mapping over the resolver, mapping is made
  // around the resolver, then hosts around mapping. Without stages the result is `last` itself.
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// The order of the pushes is the order a query takes. Normal mode has hosts and resolver, a
// mapping mode puts the mapping stage between them, and fake-IP mode has hosts, fake, mapping,
// resolver. With the fake stage in front, the mapping stage sees just the queries that were not
// answered with a fake address.
HandlerPtr NewHandler(ResolverPtr resolver, component::resolver::HostsPtr hosts, EnhancerPtr enhancer) {
  std::vector<Middleware> stages;
  const constant::DNSMode mode = enhancer ? enhancer->Mode() : constant::DNSMode::DNSNormal;
  MappingPtr mapping = enhancer ? enhancer->MappingTable() : nullptr;
  if (hosts) {
    stages.push_back([hosts, mapping](HandlerPtr next) -> HandlerPtr {
      return std::make_shared<HostsStage>(std::move(next), hosts, mapping);
    });
  }
  // The mode can be fake-IP only when an enhancer is there, so the pointer needs no test of its
  // own.
  if (mode == constant::DNSMode::DNSFakeIP && enhancer->Pool()) {
    stages.push_back([pool = enhancer->Pool()](HandlerPtr next) -> HandlerPtr {
      return std::make_shared<FakeIPStage>(std::move(next), pool);
    });
  }
  if (mode != constant::DNSMode::DNSNormal && mapping) {
    stages.push_back([mapping](HandlerPtr next) -> HandlerPtr {
      return std::make_shared<MappingStage>(std::move(next), mapping);
    });
  }
  return Compose(stages, std::make_shared<ResolverStage>(std::move(resolver)));
}

Task<Result<Msg>> HandlerWithContext(const context::Context& ctx, const HandlerPtr& h, const Msg& query) {
  if (query.Question.empty()) co_return Fail(ErrServerNoQuestion);
  // The chain gets a child context, cancelled as soon as the answer is there, so that work still
  // running under it is told to stop while the caller's context stays usable.
  auto [c, cancel] = context::WithCancel(ctx);
  auto r = co_await h->Serve(c, query);
  cancel();
  co_return r;
}

void ReCreateServer(const std::string& address, ResolverPtr resolver, component::resolver::HostsPtr hosts,
                    EnhancerPtr enhancer) {
  std::lock_guard lock(g_mu);
  if (!g_server.address.empty() && address == g_server.address && resolver) {
    // Queries under way finish on the chain they loaded; those that come after the store get the
    // new one.
    g_server.handler->store(NewHandler(std::move(resolver), std::move(hosts), std::move(enhancer)));
    return;
  }
  // The old server goes before the new address is looked at, which is why an empty or unusable
  // address, or a missing resolver, leaves nothing running.
  StopLocked();
  if (address.empty()) return;
  auto hp = common::netip::SplitHostPort(address);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", hp.error().Text());
    return;
  }
  if (hp->second.empty() || hp->second == "0") return;
  if (!resolver) return;

  g_server.address = address;
  // Made before the listeners, because both loops start with a share of it.
  g_server.handler = std::make_shared<std::atomic<HandlerPtr>>(NewHandler(resolver, hosts, enhancer));

  // UDP and TCP are opened independently: if one fails, that is logged and the other still serves.
  auto udp = listener::inbound::ListenPacketContext("udp", address);
  if (!udp) {
    log::Errorln("Start DNS server(UDP) error: {}", udp.error().Text());
  } else {
    if (auto r = common::sockopt::UDPReuseaddr(**udp); !r)
      log::Warnln("Failed to Reuse UDP Address: {}", r.error().Text());
    g_server.udp = std::shared_ptr<common::net::socket::UdpConn>(std::move(*udp));
    g_server.udp_addr = g_server.udp->LocalAddr().String();
    log::Infoln("DNS server(UDP) listening at: {}", g_server.udp_addr);
    asio::co_spawn(listener::inbound::IoContext(), ServeUDP(g_server.udp, g_server.handler), asio::detached);
  }
  auto tcp = listener::inbound::ListenContext("tcp", address);
  if (!tcp) {
    log::Errorln("Start DNS server(TCP) error: {}", tcp.error().Text());
  } else {
    g_server.tcp = *tcp;
    g_server.tcp_addr = g_server.tcp->Address();
    log::Infoln("DNS server(TCP) listening at: {}", g_server.tcp_addr);
    // The callback captures the slot, not g_server, because it runs later and without g_mu.
    listener::inbound::StartAcceptLoop(g_server.tcp, [h = g_server.handler](common::net::ConnPtr c) {
      return ServeTCP(std::move(c), h);
    });
  }
}

std::pair<std::string, std::string> ServerAddresses() {
  std::lock_guard lock(g_mu);
  return {g_server.udp_addr, g_server.tcp_addr};
}

}  // namespace zentra::dns
