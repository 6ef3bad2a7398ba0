/*
 * Picks a handler for a request path by scoring the registered patterns, and builds the replies
 * that handlers give. A Ctx splits the request target into a raw path and decoded query pairs;
 * Serve cuts that path into segments, finds the best score, fills the route parameters, then runs
 * the middlewares and the handler on the same Ctx. Path escapes are decoded only when a parameter
 * is read, so an escaped slash does not split a segment. Add must not run while a Serve is
 * suspended, since Serve keeps a reference into the route table.
 */
#include "hub/route/router.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "common/strings/strings.h"

namespace zentra::hub::route {
namespace urls = boost::urls;

namespace {
// The views point into the caller's text, which must outlive them. Inner empty segments are kept:
// "/a//b" gives "a", "" and "b", while "/" gives no segments at all.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  // "/configs/" answers like "/configs".
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string Escaped(std::string text) {
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string out;
  // Each replacement turns one byte into six, so the spare 16 bytes cover three of them before the
  // string has to grow.
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Texts from outside are made UTF-8 where they enter; a byte that is not is
// written as U+FFFD, as the app link writes it, never failing the reply.
template <class J>
std::string Dump(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
std::optional<std::string> Encode(const J& value) {
  try {
    // Outside strings JSON has none of <, > and &, so escaping the whole text
    // escapes exactly the string contents.
    return Escaped(Dump(value)) + "\n";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <class J>
void JSONReply(Ctx& ctx, http::status status, const J& value) {
  // The text is built before the reply is touched, so a failed encoding leaves no half-set status
  // or body behind.
  std::string text;
  try {
    text = Escaped(Dump(value)) + "\n";
  } catch (const std::exception& e) {
    Text(ctx, http::status::internal_server_error, e.what());
    return;
  }
  ctx.res.result(status);
  ctx.res.set(http::field::content_type, "application/json");
  ctx.res.body() = std::move(text);
}
}  // namespace

Ctx::Ctx(const Request& r, Stream* s) : req(r), stream(s) {
  res.version(r.version());
  res.result(http::status::ok);
  auto parsed = urls::parse_origin_form(std::string_view(r.target().data(), r.target().size()));
  // A target that is not in origin form, such as "*", still gets a path, cut at the first "?", but
  // its query stays empty.
  if (!parsed) {
    path = std::string(r.target().data(), r.target().size());
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    return;
  }
  path = std::string(parsed->encoded_path());
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  // "?a" and "?a=" both store an empty value; HasQuery tells them from a missing key, Query
  // cannot.
  for (auto p : parsed->params(opts)) query.emplace_back(p.key, p.has_value ? p.value : std::string());
}

std::string Ctx::Query(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

bool Ctx::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return true;
  return false;
}

std::string Ctx::Header(std::string_view name) const {
  return req.Header(name);
}

void Router::Add(http::verb method, std::string pattern, std::vector<Middleware> middlewares, Handler handler) {
  Route r{method, {}, std::move(middlewares), std::move(handler)};
  for (auto s : Split(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

// A literal segment adds 2, a "{name}" segment 0, and a full-length match 1. For
// "/proxies/x/delay" the pattern "/proxies/{name}/delay" scores 2 + 0 + 2 + 1 = 5.
std::optional<int> Router::Match(const Route& r, const std::vector<std::string_view>& path,
                                 std::map<std::string, std::string>* params) {
  int score = 0;
  std::size_t i = 0;
  for (; i < r.segments.size(); ++i) {
    const auto& seg = r.segments[i];
    if (seg == "*") {
      if (params) (*params)["*"] = "";
      return score;
    }
    if (i >= path.size()) return std::nullopt;
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (path[i].empty()) return std::nullopt;
      if (params) (*params)[seg.substr(1, seg.size() - 2)] = std::string(path[i]);
      continue;
    }
    if (seg != path[i]) return std::nullopt;
    score += 2;
  }
  if (i != path.size()) return std::nullopt;
  return score + 1;  // an exact pattern beats a "*" one
}

bool Router::Matches(std::string_view path) const {
  const auto segs = Split(path);
  for (const auto& r : routes_)
    if (Match(r, segs, nullptr)) return true;
  return false;
}

Task<void> Router::Serve(Ctx& ctx) const {
  const auto segs = Split(ctx.path);
  // The best score is settled over all methods first. A weaker pattern is not tried when the best
  // one lacks the request's method; that ends in 405.
  int best = -1;
  for (const auto& r : routes_)
    if (auto s = Match(r, segs, nullptr); s && *s > best) best = *s;
  if (best < 0) {
    Text(ctx, http::status::not_found, "404 page not found\n");
    co_return;
  }
  const Route* chosen = nullptr;
  const Route* first = nullptr;
  for (const auto& r : routes_) {
    auto s = Match(r, segs, nullptr);
    if (!s || *s != best) continue;
    if (!first) first = &r;
    // HEAD is served by a GET route. Among equal scores the earliest registered fit wins, so a
    // HEAD route must be added before the GET route it overlaps.
    if (r.method == ctx.req.method() || (r.method == http::verb::get && ctx.req.method() == http::verb::head)) {
      chosen = &r;
      break;
    }
  }
  const Route& run = chosen ? *chosen : *first;
  ctx.params.clear();
  Match(run, segs, &ctx.params);
  for (const auto& mw : run.middlewares)
    if (!co_await mw(ctx)) co_return;
  if (!chosen) {
    Text(ctx, http::status::method_not_allowed, "");
    co_return;
  }
  co_await run.handler(ctx);
}

// The two overloads keep each type's key order: insertion order for ordered_json, sorted keys for
// json.
void JSON(Ctx& ctx, http::status status, const nlohmann::ordered_json& value) { JSONReply(ctx, status, value); }
void JSON(Ctx& ctx, http::status status, const nlohmann::json& value) { JSONReply(ctx, status, value); }

void ErrorReply(Ctx& ctx, http::status status, std::string_view message) {
  JSON(ctx, status, nlohmann::ordered_json{{"message", message}});
}

void NoContent(Ctx& ctx) {
  ctx.res.result(http::status::no_content);
  ctx.res.body().clear();
}

void Text(Ctx& ctx, http::status status, std::string_view text) {
  ctx.res.result(status);
  ctx.res.set(http::field::content_type, "text/plain; charset=utf-8");
  ctx.res.body() = std::string(text);
}

std::optional<std::string> EncodeRecord(const nlohmann::ordered_json& value) { return Encode(value); }

std::string Unescape(std::string_view segment) {
  auto pct = urls::make_pct_string_view(segment);
  if (!pct) return std::string(segment);
  return pct->decode();
}

// Parameters are stored as sent and decoded once here: "a%2Fb" gives "a/b", and "%2541" gives
// "%41". Decoding the result again would change such names.
std::string EscapeParam(const Ctx& ctx, const std::string& key) {
  auto it = ctx.params.find(key);
  return it == ctx.params.end() ? std::string() : Unescape(it->second);
}

}  // namespace zentra::hub::route
