// Connections (list, stream, close), the DNS query route, DNS-over-HTTPS and
// the cache flushes.

#include <charconv>

#include <fmt/format.h>

#include "common/base64/base64.h"
#include "component/dnsrelay/dnsrelay.h"
#include "component/resolver/resolver.h"
#include "context/context.h"
#include "dns/enhancer.h"
#include "dns/msg/msg.h"
#include "hub/route/app.h"
#include "hub/route/handlers.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace zentra::hub::route {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace msg = dns::msg;
namespace statistic = tunnel::statistic;

// Bounds a single lookup, both in QueryDNS and in DohHandler.
constexpr auto kDnsTimeout = 5s;
constexpr std::size_t kDohAnswerLimit = 2048;
// The largest length that the two-byte size field of DNS over TCP can express; a longer POST body
// is cut to it.
constexpr std::size_t kDohQueryLimit = 65535;

ordered_json Snapshot() {
  ordered_json j;
  to_json(j, statistic::DefaultManager().GetSnapshot());
  return j;
}

// The record type of a mnemonic ("A", "AAAA", ...), exactly as written.
std::optional<std::uint16_t> TypeByName(std::string_view name) {
  // Built on the first call and shared by later ones; initialisation of a local static is
  // thread-safe. Numbers without a mnemonic come back as "TYPE" plus the number and are left out,
  // so such a spelling is not accepted as a query type either.
  static const auto table = [] {
    std::map<std::string, std::uint16_t, std::less<>> t;
    // The counter is wider than the type it covers: a 16-bit one would wrap from 65535 to 0 and
    // the loop would not end.
    for (std::uint32_t i = 1; i < 65536; ++i) {
      auto text = msg::TypeToString(static_cast<std::uint16_t>(i));
      if (!text.starts_with("TYPE")) t.emplace(std::move(text), static_cast<std::uint16_t>(i));
    }
    return t;
  }();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Only quotes and backslashes are escaped, so a"b becomes "a\"b". Other bytes are copied as they
// are.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Hex(const msg::Bytes& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02X}", static_cast<unsigned>(c));
  return out;
}

// The presentation text of a record after its header fields.
std::string DataText(const msg::RR& rr) {
  // Each As call yields null unless the record holds that kind of data, so the first match decides
  // the format. A record of none of these kinds gives empty text.
  if (auto* a = rr.As<msg::AData>()) return a->A.String();
  if (auto* a = rr.As<msg::AAAAData>()) return a->AAAA.String();
  if (auto* n = rr.As<msg::NameData>()) return n->Target;
  if (auto* m = rr.As<msg::MXData>()) return fmt::format("{} {}", m->Preference, m->Mx);
  if (auto* s = rr.As<msg::SOAData>())
    return fmt::format("{} {} {} {} {} {} {}", s->Ns, s->Mbox, s->Serial, s->Refresh, s->Retry, s->Expire, s->Minttl);
  if (auto* t = rr.As<msg::TXTData>()) {
    std::vector<std::string> parts;
    for (const auto& s : t->Txt) parts.push_back(Quoted(s));
    return fmt::format("{}", fmt::join(parts, " "));
  }
  if (auto* v = rr.As<msg::SVCBData>()) {
    std::string out = fmt::format("{} {}", v->Priority, v->Target);
    // Parameters are shown by number and raw value rather than by name: key 3 with the bytes 01 BB
    // prints as "key3=01BB".
    for (const auto& p : v->Params) out += fmt::format(" key{}={}", p.Key, Hex(p.Value));
    return out;
  }
  // The generic form for types without a parser: a marker, the byte count, then the bytes in hex.
  // Four bytes 10, 0, 0, 1 give "\# 4 0A000001".
  if (auto* r = rr.As<msg::RawData>()) return fmt::format("\\# {} {}", r->Data.size(), Hex(r->Data));
  return {};
}

ordered_json Records(const std::vector<msg::RR>& rrs) {
  ordered_json list = ordered_json::array();
  for (const auto& rr : rrs)
    list.push_back(ordered_json{{"TTL", rr.Ttl}, {"data", DataText(rr)}, {"name", rr.Name}, {"type", rr.Type}});
  return list;
}

}  // namespace

// A plain request gets one snapshot. A WebSocket gets one at once and then one per interval, until
// encoding or sending fails; those are the only ways out of the loop.
Task<void> GetConnections(Ctx& ctx) {
  if (!ctx.IsWebSocket()) {
    JSON(ctx, http::status::ok, Snapshot());
    co_return;
  }
  std::int64_t interval = 1000;
  if (ctx.HasQuery("interval")) {
    const auto text = ctx.Query("interval");
    // The whole text must be a number: for "500ms" parsing stops at the "m", short of the end, and
    // the request is refused. Without the key the period stays at 1000 milliseconds.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
    // A period of 0 or less would spin: refused like an unreadable one.
    if (ec != std::errc() || end != text.data() + text.size() || interval <= 0) {
      ErrorReply(ctx, http::status::bad_request, kBodyInvalid);
      co_return;
    }
  }
  ctx.streamed = true;
  if (!co_await ctx.stream->Upgrade()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto text = EncodeRecord(Snapshot());
    if (!text || !co_await ctx.stream->Send(std::move(*text))) co_return;
    // Counted from the previous due time rather than from now, so the time spent building and
    // sending a snapshot does not add up as drift. After a slow send the due time may already have
    // passed, and the wait then ends at once.
    next += std::chrono::milliseconds(interval);
    timer.expires_at(next);
    co_await timer.async_wait(kAwait);
  }
}

Task<void> CloseConnection(Ctx& ctx) {
  // An id that is not found, perhaps because the connection has just ended, gets the same empty
  // success reply as one that was closed.
  if (auto t = statistic::DefaultManager().Get(ctx.params["id"])) statistic::CloseOnOwner(t);
  NoContent(ctx);
  co_return;
}

Task<void> CloseAllConnections(Ctx& ctx) {
  // Collected first and closed afterwards, so that no connection is closed while Range is still
  // walking the manager's entries.
  std::vector<statistic::TrackerPtr> all;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) statistic::CloseOnOwner(t);
  NoContent(ctx);
  co_return;
}

// Runs one lookup through the main resolver and returns the reply as JSON. A failed exchange is an
// HTTP error, but a reply with a DNS error code is still sent with HTTP 200, the code being in
// "Status".
Task<void> QueryDNS(Ctx& ctx) {
  auto resolver = component::resolver::MainResolverSlot.Load();
  if (!resolver) {
    ErrorReply(ctx, http::status::internal_server_error, "DNS section is disabled");
    co_return;
  }
  const std::string name = ctx.Query("name");
  std::string type_text = ctx.Query("type");
  if (type_text.empty()) type_text = "A";
  const auto type = TypeByName(type_text);
  if (!type) {
    ErrorReply(ctx, http::status::bad_request, "invalid query type");
    co_return;
  }
  msg::Msg query;
  query.SetQuestion(msg::Fqdn(name), *type);
  auto ex = co_await asio::this_coro::executor;
  // The parent is the background context, so the timeout is what bounds this lookup.
  auto [qctx, cancel] = context::WithTimeout(ex, context::Context::Background(), kDnsTimeout);
  auto answer = co_await resolver->ExchangeContext(qctx, query);
  // Called before the result is looked at, so that the error path releases the timeout as well.
  cancel();
  if (!answer) {
    ErrorReply(ctx, http::status::internal_server_error, answer.error().Text());
    co_return;
  }
  ordered_json questions = ordered_json::array();
  for (const auto& q : answer->Question)
    questions.push_back(ordered_json{{"Name", q.Name}, {"Qtype", q.Qtype}, {"Qclass", q.Qclass}});
  // Keys in byte order, as the reply record lists them.
  ordered_json out;
  out["AD"] = answer->Hdr.AuthenticatedData;
  // The record sections are left out when empty, while "Question" and the flags are always
  // present.
  if (!answer->Extra.empty()) out["Additional"] = Records(answer->Extra);
  if (!answer->Answer.empty()) out["Answer"] = Records(answer->Answer);
  if (!answer->Ns.empty()) out["Authority"] = Records(answer->Ns);
  out["CD"] = answer->Hdr.CheckingDisabled;
  out["Question"] = std::move(questions);
  out["RA"] = answer->Hdr.RecursionAvailable;
  out["RD"] = answer->Hdr.RecursionDesired;
  out["Status"] = answer->Hdr.Rcode;
  out["TC"] = answer->Hdr.Truncated;
  JSON(ctx, http::status::ok, out);
}

Task<void> DohHandler(Ctx& ctx) {
  // The slot is only tested here; the relay below is not handed this resolver.
  if (!component::resolver::MainResolverSlot.Load()) {
    Text(ctx, http::status::internal_server_error, "DNS section is disabled");
    co_return;
  }
  std::string query;
  if (ctx.req.method() == http::verb::get) {
    // GET carries the DNS message in the "dns" parameter as URL-safe base64 without padding.
    auto decoded = common::base64::Decode(ctx.Query("dns"), common::base64::Encoding::RawURL);
    if (!decoded) {
      Text(ctx, http::status::internal_server_error, decoded.error().Text());
      co_return;
    }
    query = std::move(*decoded);
  } else if (ctx.req.method() == http::verb::post) {
    if (ctx.Header("Content-Type") != "application/dns-message") {
      Text(ctx, http::status::internal_server_error, "invalid content-type");
      co_return;
    }
    query = ctx.req.body().substr(0, kDohQueryLimit);
  } else {
    Text(ctx, http::status::method_not_allowed, "method not allowed");
    co_return;
  }
  std::string answer(msg::kMaxMsgSize, '\0');
  auto ex = co_await asio::this_coro::executor;
  auto [qctx, cancel] = context::WithTimeout(ex, context::Context::Background(), kDnsTimeout);
  auto n = co_await component::dnsrelay::RelayDnsPacket(qctx, std::as_bytes(std::span(query)),
                                                        std::as_writable_bytes(std::span(answer)), kDohAnswerLimit);
  cancel();
  if (!n) {
    Text(ctx, http::status::internal_server_error, n.error().Text());
    co_return;
  }
  // The relay answers in one of two ways: it writes into the buffer passed in and reports the
  // size, or it returns bytes of its own. In the first case the buffer, allocated at full message
  // size, must be cut down, or the reply would end in zero bytes.
  if (n->own.empty()) {
    answer.resize(n->size);
  } else {
    answer.assign(reinterpret_cast<const char*>(n->own.data()), n->own.size());
  }
  ctx.res.result(http::status::ok);
  ctx.res.set(http::field::content_type, "application/dns-message");
  ctx.res.body() = std::move(answer);
}

Task<void> FlushFakeIPPool(Ctx& ctx) {
  // Without an enhancer there is no pool to flush, and the request still succeeds.
  if (auto enhancer = dns::EnhancerSlot.Load()) {
    if (auto r = enhancer->FlushFakeIP(); !r) {
      ErrorReply(ctx, http::status::bad_request, r.error().Text());
      co_return;
    }
  }
  NoContent(ctx);
}

Task<void> FlushDnsCache(Ctx& ctx) {
  component::resolver::ClearCache();
  NoContent(ctx);
  co_return;
}

}  // namespace zentra::hub::route
