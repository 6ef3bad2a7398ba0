/*
 * Turns a subscription text, plain or base64, into one option map per share link. ConvertsV2Ray
 * cuts the decoded text into lines, ConvertLine picks a converter by scheme, and that converter
 * fills a map from the URL parts or from decoded JSON or base64 text. A link that cannot be read
 * yields nothing and is skipped, so a bad line does not lose the others; an empty result is an
 * error. One NameRegistry runs through all converters of a call, so repeated names are numbered in
 * line order. Text that is not UTF-8 is repaired last, on the finished map.
 */
#include "common/convert/v2ray.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <random>
#include <utility>

#include "common/base64/base64.h"
#include "common/convert/convert.h"
#include "common/http/url.h"
#include "common/strings/strings.h"
#include "common/strings/utf8.h"
#include "log/log.h"

namespace zentra::common::convert {

namespace {

using base64::Encoding;
using strings::Lower;
using strings::Split;
using value::List;
using value::Map;
using value::Value;

// The pairs of a query string in order; Get gives the first value of a key.
struct Query {
  // A list rather than a map, so that repeated keys and their order survive for TakeEarlyData,
  // which writes the query out again.
  std::vector<std::pair<std::string, std::string>> pairs;
  // A missing key and a key with an empty value both give "", so callers cannot tell them apart.
  std::string Get(std::string_view key) const {
    for (const auto& [k, v] : pairs)
      if (k == key) return v;
    return {};
  }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: "+" is a space, %XX a byte; a broken escape fails.
bool QueryUnescape(std::string_view in, std::string& out) {
  // On failure out keeps the part read so far, so the caller must drop it when the result is
  // false.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A digit beyond the end counts as -1 like a wrong one, so "%4" at the end of the text
      // fails. "%2F" gives 2 * 16 + 15 = 47, the slash.
      const int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Reads a query string; pairs with a ";" or a broken escape are left out and
// make the result not ok, the others are kept.
std::pair<Query, bool> ParseQuery(std::string_view text) {
  Query q;
  bool ok = true;
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // The text moves on before the part is checked; otherwise the continue statements below would
    // read the same part forever.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    // Doubled or trailing separators, as in "a=1&&b=2", are skipped and leave the result ok.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string key, val;
    // Splitting comes before unescaping, so an escaped "&" or "=" stays inside its key or value. A
    // part without "=" becomes a key with an empty value.
    if (!QueryUnescape(part.substr(0, eq), key) ||
        !QueryUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), val)) {
      ok = false;
      continue;
    }
    q.pairs.emplace_back(std::move(key), std::move(val));
  }
  return {std::move(q), ok};
}

// Query escaping of one key or value ("+" for a space).
std::string QueryEscape(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shift below has to give an
  // index from 0 to 15. Byte 0x2F becomes "%2F".
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Exact spellings: "yes" or "tRUE" count as false, which leaves certificate checks on for the
// callers that read an "insecure" flag.
bool Truthy(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

List CommaList(std::string_view s) {
  List out;
  for (auto& piece : Split(s, ',')) out.emplace_back(std::move(piece));
  return out;
}

const std::string& RandomUserAgent() {
  // One generator per thread, seeded at its first use there, so concurrent conversions share no
  // generator state and need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const auto& agents = UserAgents();
  // The upper bound is inclusive, hence the minus one. The list must not be empty, or the bound
  // would wrap around to a huge index.
  return agents[std::uniform_int_distribution<std::size_t>(0, agents.size() - 1)(rng)];
}

// Lets a link written in the standard alphabet pass the URL-safe decoder: "a+b/c" becomes "a-b_c".
std::string UrlSafe(std::string s) {
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// ShadowsocksR fields: URL-safe unpadded base64, empty when it does not decode.
std::string LinkPartDecode(std::string_view s) {
  auto r = base64::Decode(s, Encoding::RawURL);
  return r ? std::move(*r) : std::string{};
}

// A decimal integer, with the number parser's errors.
Result<std::int64_t> ParseDecimal(std::string_view s) {
  std::int64_t n = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars does not accept a leading plus sign, so it is stepped over: "+2048" reads as 2048.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, n);
  // Catches an empty text, a lone "+" and trailing characters such as "12a". On overflow
  // from_chars still moves past all the digits, so p equals e and the range message below is
  // reached.
  if (b == e || p != e) return Fail(Error(fmt::format("parsing \"{}\": invalid syntax", s)));
  if (ec == std::errc::result_out_of_range) return Fail(Error(fmt::format("parsing \"{}\": value out of range", s)));
  if (ec != std::errc()) return Fail(Error(fmt::format("parsing \"{}\": invalid syntax", s)));
  return n;
}

// For callers that treat a malformed number as absent and have no use for the error text.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  auto r = ParseDecimal(s);
  return r ? std::optional(*r) : std::nullopt;
}

std::string Fragment(const http::Url& u) { return http::Unescape(u.fragment); }

// Drops the ok flag on purpose of leniency: a broken pair is lost and the remaining options still
// count. ConvertSSR calls ParseQuery itself because it refuses such a link.
Query UrlQuery(const http::Url& u) { return ParseQuery(u.query).first; }

// The user info as a URL writes it: "user" or "user:password".
std::string UserInfoText(const http::Url& u) {
  if (!u.has_userinfo) return {};
  return u.password.empty() ? u.user : u.user + ":" + u.password;
}

// Splits "host:port" (an IPv6 host in brackets) as a URL's host and port read.
void SplitHostPort(std::string_view authority, std::string& host, std::string& port) {
  // Both outputs are cleared first, so authority must not be a view into either of them.
  // "[::1]:443" gives host "::1" and port "443".
  host.clear();
  port.clear();
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // An unclosed bracket leaves the whole text as host and the port empty.
    if (close == std::string_view::npos) {
      host = authority;
      return;
    }
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    return;
  }
  const auto colon = authority.rfind(':');
  host = authority.substr(0, colon);
  if (colon != std::string_view::npos) port = authority.substr(colon + 1);
}

// Fills the options that VLESS and URL-style VMess links have in common. On an error e may be
// partly filled, so both callers discard it.
Result<void> HandleVShareLink(NameRegistry& names, const http::Url& u, const std::string& scheme, Map& e) {
  const Query q = UrlQuery(u);
  // The name is registered before the host and port checks, so a link refused below still counts
  // in the numbering of later links with that name.
  e.Set("name", UniqueName(names, Fragment(u)));
  if (u.host.empty()) return Fail(Error("url.Hostname() is empty"));
  if (u.port.empty()) return Fail(Error("url.Port() is empty"));
  e.Set("type", scheme);
  e.Set("server", u.host);
  e.Set("port", u.port);
  e.Set("uuid", http::Unescape(u.user));
  e.Set("udp", true);

  const std::string security = Lower(q.Get("security"));
  // The suffix test takes "xtls" as well as "tls". The fingerprint default and the ALPN list are
  // set in this branch alone, so other security values leave them out.
  if (security.ends_with("tls") || security == "reality") {
    e.Set("tls", true);
    const std::string fp = q.Get("fp");
    e.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (auto alpn = q.Get("alpn"); !alpn.empty()) e.Set("alpn", CommaList(alpn));
  }
  if (auto sni = q.Get("sni"); !sni.empty()) e.Set("servername", sni);
  // The public key alone decides about the reality options, whatever the security value says.
  if (auto pbk = q.Get("pbk"); !pbk.empty()) {
    Map reality;
    reality.Set("public-key", pbk);
    reality.Set("short-id", q.Get("sid"));
    e.Set("reality-opts", std::move(reality));
  }
  const std::string encoding = q.Get("packetEncoding");
  // Three outcomes: "packet" selects packet-addr, "none" selects neither, and anything else,
  // including a missing parameter, selects xudp.
  if (encoding == "packet") {
    e.Set("packet-addr", true);
  } else if (encoding != "none") {
    e.Set("xudp", true);
  }

  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  const std::string header_type = Lower(q.Get("headerType"));
  // The header type is tested first, so headerType=http gives "http" whatever the type says;
  // type=http without it is renamed to "h2".
  if (header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  e.Set("network", network);

  const std::string path = q.Get("path");
  const std::string host = q.Get("host");
  if (network == "tcp") {
    if (header_type != "none") {
      Map opts;
      opts.Set("path", List{path.empty() ? std::string("/") : path});
      Map headers;
      if (!host.empty()) headers.Set("Host", List{host});
      opts.Set("headers", std::move(headers));
      if (auto method = q.Get("method"); !method.empty()) opts.Set("method", method);
      e.Set("http-opts", std::move(opts));
    }
  } else if (network == "http") {
    Map opts;
    opts.Set("path", List{path.empty() ? std::string("/") : path});
    if (!host.empty()) opts.Set("host", List{host});
    opts.Set("headers", Map{});
    e.Set("h2-opts", std::move(opts));
  } else if (network == "grpc") {
    Map opts;
    opts.Set("grpc-service-name", q.Get("serviceName"));
    e.Set("grpc-opts", std::move(opts));
  } else if (network == "ws" || network == "httpupgrade") {
    Map opts;
    opts.Set("path", path);
    Map headers;
    headers.Set("User-Agent", RandomUserAgent());
    headers.Set("Host", host);
    opts.Set("headers", std::move(headers));
    // A malformed number refuses the whole link. For ws it becomes the early data size; for
    // httpupgrade it is just checked and switches fast open on.
    if (auto ed = q.Get("ed"); !ed.empty()) {
      auto n = ParseDecimal(ed);
      if (!n) return Fail(Errorf("bad WebSocket max early data size: {}", n.error()));
      if (network == "ws") {
        opts.Set("max-early-data", *n);
        opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        opts.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    // Comes after the early data block, so a header name given by the link is set later than the
    // default one.
    if (auto eh = q.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
    e.Set("ws-opts", std::move(opts));
  }
  return {};
}

std::optional<Map> ConvertSS(NameRegistry& names, std::string_view line) {
  auto u = http::ParseUrl(line);
  if (!u) return std::nullopt;
  // Taken before the legacy branch replaces u: the inner URL is built from the decoded text, while
  // the name stands after "#" in the outer link.
  const std::string name = Fragment(*u);
  if (u->port.empty()) {
    // Legacy form: everything between "ss://" and "#" is base64 of
    // "cipher:password@host:port".
    auto decoded = base64::Decode(u->host, Encoding::RawStd);
    if (!decoded) return std::nullopt;
    // The scheme is put back so that the same URL parser can read the decoded text. From here on
    // host, port, user info and query come from this inner URL.
    auto inner = http::ParseUrl("ss://" + *decoded);
    if (!inner) return std::nullopt;
    u = std::move(inner);
  }
  std::string cipher = http::Unescape(u->user);
  std::string password = http::Unescape(u->password);
  if (u->password.empty()) {
    // SIP002: the user info is base64 of "cipher:password". The unpadded
    // standard alphabet is the last resort for links that use neither form.
    std::optional<std::string> plain;
    // Decoding alone does not prove the right form, so the result must also contain the colon
    // between cipher and password. The first alphabet that meets both conditions wins.
    for (auto enc : {Encoding::RawURL, Encoding::Std, Encoding::RawStd}) {
      auto d = base64::Decode(cipher, enc);
      if (d && d->find(':') != std::string::npos) {
        plain = std::move(*d);
        break;
      }
    }
    if (!plain) return std::nullopt;
    // The first colon splits, so a password may contain more of them: "c:a:b" gives cipher "c" and
    // password "a:b".
    const auto colon = plain->find(':');
    password = plain->substr(colon + 1);
    cipher = plain->substr(0, colon);
  }
  const Query query = UrlQuery(*u);
  Map e;
  // Registered after the last refusal, so a link that fails above uses up no number.
  e.Set("name", UniqueName(names, name));
  e.Set("type", "ss");
  e.Set("server", u->host);
  e.Set("port", u->port);
  e.Set("cipher", cipher);
  e.Set("password", password);
  e.Set("udp", true);
  if (query.Get("udp-over-tcp") == "true" || query.Get("uot") == "1") e.Set("udp-over-tcp", true);
  const std::string plugin = query.Get("plugin");
  // A plugin without options has no ";" and is ignored. "obfs-local;obfs=http" becomes
  // "pluginName=obfs-local&obfs=http", which the query parser can split; the added key gives the
  // plugin's name a place to be looked up.
  if (plugin.find(';') != std::string::npos) {
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    const Query p = ParseQuery(text).first;
    const std::string plugin_name = p.Get("pluginName");
    if (plugin_name.find("obfs") != std::string::npos) {
      Map opts;
      opts.Set("mode", p.Get("obfs"));
      opts.Set("host", p.Get("obfs-host"));
      e.Set("plugin", "obfs");
      e.Set("plugin-opts", std::move(opts));
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      Map opts;
      opts.Set("mode", p.Get("mode"));
      opts.Set("host", p.Get("host"));
      opts.Set("path", p.Get("path"));
      // "tls" may stand as a bare word, for which Get would return the same empty text as for a
      // missing key, so the plugin text itself is searched.
      opts.Set("tls", plugin.find("tls") != std::string::npos);
      e.Set("plugin", "v2ray-plugin");
      e.Set("plugin-opts", std::move(opts));
    }
  }
  return e;
}

// The body is base64 of "server:port:protocol:cipher:obfs:password/?options", with the password
// and the text options encoded once more inside it.
std::optional<Map> ConvertSSR(NameRegistry& names, std::string_view body) {
  auto decoded = TryDecodeBase64Link(body);
  if (!decoded) return std::nullopt;
  const auto sep = decoded->find("/?");
  if (sep == std::string::npos) return std::nullopt;
  const auto fields = Split(std::string_view(*decoded).substr(0, sep), ':');
  // Exactly six fields are required, so a server address that itself contains colons is refused.
  if (fields.size() != 6) return std::nullopt;
  // The alphabet is changed before parsing because the query parser would turn a "+" of the inner
  // base64 into a space.
  auto [q, ok] = ParseQuery(UrlSafe(decoded->substr(sep + 2)));
  if (!ok) return std::nullopt;
  Map e;
  e.Set("name", UniqueName(names, LinkPartDecode(q.Get("remarks"))));
  e.Set("type", "ssr");
  e.Set("server", fields[0]);
  e.Set("port", fields[1]);
  e.Set("cipher", fields[3]);
  e.Set("password", LinkPartDecode(UrlSafe(fields[5])));
  e.Set("obfs", fields[4]);
  e.Set("protocol", fields[2]);
  e.Set("udp", true);
  // LinkPartDecode gives an empty text for a missing value and for one that does not decode, so
  // both leave the option out.
  if (auto v = LinkPartDecode(q.Get("obfsparam")); !v.empty()) e.Set("obfs-param", v);
  if (auto v = LinkPartDecode(q.Get("protoparam")); !v.empty()) e.Set("protocol-param", v);
  return e;
}

std::optional<Map> ConvertTUIC(NameRegistry& names, const http::Url& u) {
  const Query q = UrlQuery(u);
  Map e;
  e.Set("name", UniqueName(names, Fragment(u)));
  e.Set("type", "tuic");
  e.Set("server", u.host);
  e.Set("port", u.port);
  e.Set("udp", true);
  // The password tells the two login styles apart: "user:password" is a UUID with its password, a
  // lone user is a token.
  if (!u.password.empty()) {
    e.Set("uuid", http::Unescape(u.user));
    e.Set("password", http::Unescape(u.password));
  } else {
    e.Set("token", http::Unescape(u.user));
  }
  if (auto v = q.Get("congestion_control"); !v.empty()) e.Set("congestion-controller", v);
  if (auto v = q.Get("alpn"); !v.empty()) e.Set("alpn", CommaList(v));
  if (auto v = q.Get("sni"); !v.empty()) e.Set("sni", v);
  if (q.Get("disable_sni") == "1") e.Set("disable-sni", true);
  if (auto v = q.Get("udp_relay_mode"); !v.empty()) e.Set("udp-relay-mode", v);
  return e;
}

// The warning leaves the user info (a UUID or password) out of the line.
void WarnLink(const Error& err, std::string_view line) {
  log::Warnln("error:{} line:{}", err.Text(), http::WithoutUserinfo(line));
}

std::optional<Map> ConvertVLESS(NameRegistry& names, std::string_view line) {
  auto u = http::ParseUrl(line);
  if (!u) return std::nullopt;
  const std::string authority = u->port.empty() ? u->host : u->host + ":" + u->port;
  // The authority may itself be base64; host and port are replaced when it decodes. This has to
  // precede HandleVShareLink, which reads both from the URL.
  if (auto raw = TryDecodeBase64(authority)) SplitHostPort(*raw, u->host, u->port);
  Map e;
  if (auto r = HandleVShareLink(names, *u, "vless", e); !r) {
    WarnLink(r.error(), line);
    return std::nullopt;
  }
  const Query q = UrlQuery(*u);
  if (auto v = q.Get("flow"); !v.empty()) e.Set("flow", Lower(v));
  if (auto v = q.Get("encryption"); !v.empty()) e.Set("encryption", v);
  return e;
}

// A missing key and a value of another kind, such as a number, both give null, so callers need one
// check.
const std::string* TextOf(const Map& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v ? v->Get<std::string>() : nullptr;
}

// A WebSocket path of a VMess JSON link with its "ed" (early data) taken out
// of the query into the options.
std::string TakeEarlyData(const std::string& path, const std::string& network, Map& opts) {
  const auto qpos = path.find('?');
  if (qpos == std::string::npos) return path;
  auto [q, ok] = ParseQuery(std::string_view(path).substr(qpos + 1));
  (void)ok;
  std::string result = path;
  // With a numeric "ed" the query is rebuilt without it: "/p?ed=2048&b=1&a=2" gives size 2048 and
  // path "/p?a=2&b=1", and "/p?ed=2048" gives "/p". Otherwise the path is returned as it came.
  if (auto n = ParseInt(q.Get("ed"))) {
    if (network == "ws") {
      opts.Set("max-early-data", *n);
      opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
    } else {
      opts.Set("v2ray-http-upgrade-fast-open", true);
    }
    std::erase_if(q.pairs, [](const auto& p) { return p.first == "ed"; });
    // Sorted by key for a fixed order; the stable sort keeps repeated keys in the order the link
    // gave them.
    std::stable_sort(q.pairs.begin(), q.pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string encoded;
    for (const auto& [k, v] : q.pairs) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
    result = path.substr(0, qpos);
    if (!encoded.empty()) result += "?" + encoded;
  }
  // Read whether or not "ed" was present, and after it, so the link's own header name is set last.
  if (auto eh = q.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
  return result;
}

std::optional<Map> ConvertVMessJSON(NameRegistry& names, const std::string& json) {
  auto doc = value::ParseJSON(json);
  if (!doc) return std::nullopt;
  const Map* v = doc->Get<Map>();
  if (!v) return std::nullopt;
  const std::string* ps = TextOf(*v, "ps");
  // A document without a text "ps" is refused, before a name is registered.
  if (!ps) return std::nullopt;
  // Copies the JSON value in whatever kind it has, so a port written as a number stays a number
  // and one written as text stays text. A missing key adds nothing.
  auto copy = [&](Map& e, const char* to, const char* from) {
    if (const Value* x = v->Find(from)) e.Set(to, *x);
  };
  Map e;
  e.Set("name", UniqueName(names, *ps));
  e.Set("type", "vmess");
  copy(e, "server", "add");
  copy(e, "port", "port");
  copy(e, "uuid", "id");
  if (const Value* aid = v->Find("aid")) {
    e.Set("alterId", *aid);
  } else {
    e.Set("alterId", 0);
  }
  e.Set("udp", true);
  e.Set("xudp", true);
  // A starting value; the "tls" check further down sets it to true when the link asks for it.
  e.Set("tls", false);
  e.Set("skip-cert-verify", false);
  const std::string* scy = TextOf(*v, "scy");
  e.Set("cipher", scy && !scy->empty() ? *scy : std::string("auto"));
  if (const std::string* sni = TextOf(*v, "sni"); sni && !sni->empty()) e.Set("servername", *sni);

  std::string network;
  if (const std::string* net = TextOf(*v, "net")) network = Lower(*net);
  const std::string* type = TextOf(*v, "type");
  // The "type" field plays the part that headerType has in URL links: "http" there wins over
  // "net", and a plain net of "http" becomes "h2".
  if (type && *type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  e.Set("network", network);
  if (const std::string* tls = TextOf(*v, "tls")) {
    const std::string t = Lower(*tls);
    if (t.size() > 2 && t.ends_with("tls")) e.Set("tls", true);
    // The ALPN list is looked at just when the link has a text "tls" field.
    if (const std::string* alpn = TextOf(*v, "alpn")) e.Set("alpn", CommaList(*alpn));
  }

  const std::string* host = TextOf(*v, "host");
  const std::string* path = TextOf(*v, "path");
  const bool has_host = host && !host->empty();
  const bool has_path = path && !path->empty();
  if (network == "h2") {
    Map opts;
    if (const Value* p = v->Find("path")) opts.Set("path", *p);
    Map headers;
    if (has_host) headers.Set("Host", List{*host});
    opts.Set("headers", std::move(headers));
    e.Set("h2-opts", std::move(opts));
  } else if (network == "ws" || network == "httpupgrade") {
    Map opts;
    Map headers;
    if (has_host) headers.Set("Host", *host);
    opts.Set("headers", std::move(headers));
    // TakeEarlyData adds its entries to opts while the argument is worked out, before the path
    // itself is set. Without a path there is no query to read and "/" is used.
    opts.Set("path", has_path ? TakeEarlyData(*path, network, opts) : std::string("/"));
    e.Set("ws-opts", std::move(opts));
  } else if (network == "grpc") {
    Map opts;
    // For grpc the "path" field carries the service name.
    if (const Value* p = v->Find("path")) opts.Set("grpc-service-name", *p);
    e.Set("grpc-opts", std::move(opts));
  } else if (network == "http") {
    Map opts;
    opts.Set("path", List{has_path ? *path : std::string("/")});
    Map headers;
    if (has_host) headers.Set("Host", List{*host});
    opts.Set("headers", std::move(headers));
    e.Set("http-opts", std::move(opts));
  }
  return e;
}

std::optional<Map> ConvertVMess(NameRegistry& names, std::string_view line, std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  // A body that decodes is taken as JSON for good: if that then fails, the URL form below is not
  // tried.
  if (decoded) return ConvertVMessJSON(names, *decoded);
  auto u = http::ParseUrl(line);
  if (!u) return std::nullopt;
  Map e;
  if (auto r = HandleVShareLink(names, *u, "vmess", e); !r) {
    WarnLink(r.error(), line);
    return std::nullopt;
  }
  e.Set("alterId", 0);
  const std::string encryption = UrlQuery(*u).Get("encryption");
  // The URL form has its cipher in the "encryption" parameter; HandleVShareLink does not read it,
  // so it is added here.
  e.Set("cipher", encryption.empty() ? std::string("auto") : encryption);
  return e;
}

std::optional<Map> ConvertTrojan(NameRegistry& names, const http::Url& u) {
  const Query q = UrlQuery(u);
  Map e;
  e.Set("name", UniqueName(names, Fragment(u)));
  e.Set("type", "trojan");
  e.Set("server", u.host);
  e.Set("port", u.port);
  e.Set("password", http::Unescape(u.user));
  e.Set("udp", true);
  e.Set("skip-cert-verify", Truthy(q.Get("allowInsecure")));
  if (auto v = q.Get("sni"); !v.empty()) e.Set("sni", v);
  if (auto v = q.Get("alpn"); !v.empty()) e.Set("alpn", CommaList(v));
  // Without a "type" parameter no network entry is written; ws and grpc are the two types with
  // options of their own here.
  if (auto network = Lower(q.Get("type")); !network.empty()) {
    e.Set("network", network);
    if (network == "ws") {
      Map opts;
      opts.Set("path", q.Get("path"));
      Map headers;
      headers.Set("User-Agent", RandomUserAgent());
      opts.Set("headers", std::move(headers));
      e.Set("ws-opts", std::move(opts));
    } else if (network == "grpc") {
      Map opts;
      opts.Set("grpc-service-name", q.Get("serviceName"));
      e.Set("grpc-opts", std::move(opts));
    }
  }
  const std::string fp = q.Get("fp");
  // Set for every Trojan link, whereas HandleVShareLink sets it for TLS or reality links.
  e.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  return e;
}

std::optional<Map> ConvertHysteria(NameRegistry& names, const http::Url& u) {
  const Query q = UrlQuery(u);
  Map e;
  e.Set("name", UniqueName(names, Fragment(u)));
  e.Set("type", "hysteria");
  e.Set("server", u.host);
  e.Set("port", u.port);
  e.Set("sni", q.Get("peer"));
  e.Set("obfs", q.Get("obfs"));
  if (auto v = q.Get("alpn"); !v.empty()) e.Set("alpn", CommaList(v));
  e.Set("auth_str", q.Get("auth"));
  e.Set("protocol", q.Get("protocol"));
  std::string up = q.Get("up");
  // "up" is preferred and "upmbps" is the fallback; the same goes for the download pair below.
  if (up.empty()) up = q.Get("upmbps");
  std::string down = q.Get("down");
  if (down.empty()) down = q.Get("downmbps");
  e.Set("up", up);
  e.Set("down", down);
  e.Set("skip-cert-verify", Truthy(q.Get("insecure")));
  return e;
}

std::optional<Map> ConvertHysteria2(NameRegistry& names, const http::Url& u) {
  const Query q = UrlQuery(u);
  Map e;
  e.Set("name", UniqueName(names, Fragment(u)));
  e.Set("type", "hysteria2");
  e.Set("server", u.host);
  e.Set("port", u.port.empty() ? std::string("443") : u.port);
  e.Set("obfs", q.Get("obfs"));
  e.Set("obfs-password", q.Get("obfs-password"));
  e.Set("sni", q.Get("sni"));
  e.Set("skip-cert-verify", Truthy(q.Get("insecure")));
  if (auto v = q.Get("alpn"); !v.empty()) e.Set("alpn", CommaList(v));
  e.Set("fingerprint", q.Get("pinSHA256"));
  e.Set("down", q.Get("down"));
  e.Set("up", q.Get("up"));
  // The whole user info, colon included, forms one password: "a:b" stays "a:b". An empty one
  // leaves the option out.
  if (auto auth = UserInfoText(u); !auth.empty()) e.Set("password", auth);
  return e;
}

// A link without a fragment is named after its address, such as "h:443", and repeats of that are
// numbered like other names. Both callers check host and port first, so neither half is empty.
std::string NameOrAddress(NameRegistry& names, const http::Url& u) {
  std::string name = Fragment(u);
  if (name.empty()) name = u.host + ":" + u.port;
  return UniqueName(names, name);
}

std::optional<Map> ConvertAnyTLS(NameRegistry& names, const http::Url& u) {
  if (u.host.empty() || u.port.empty()) return std::nullopt;
  const Query q = UrlQuery(u);
  Map e;
  e.Set("name", NameOrAddress(names, u));
  e.Set("type", "anytls");
  e.Set("server", u.host);
  e.Set("port", u.port);
  const std::string user = http::Unescape(u.user);
  e.Set("username", user);
  // A user without a password serves as both user name and password.
  e.Set("password", u.password.empty() ? user : http::Unescape(u.password));
  e.Set("sni", q.Get("sni"));
  e.Set("fingerprint", q.Get("hpkp"));
  e.Set("skip-cert-verify", q.Get("insecure") == "1");
  e.Set("udp", true);
  return e;
}

// http, https, socks, socks5 and socks5h links. Certificates are checked
// unless the link itself asks for an insecure connection.
std::optional<Map> ConvertProxyLink(NameRegistry& names, const http::Url& u, const std::string& scheme) {
  if (u.host.empty() || u.port.empty()) return std::nullopt;
  const Query q = UrlQuery(u);
  Map e;
  e.Set("name", NameOrAddress(names, u));
  // User name and password may be written in clear or as base64 of "user:pass".
  const auto pieces = Split(DecodeBase64(UserInfoText(u)), ':');
  std::string username, password;
  // Unescaping follows the split, so an escaped colon inside a user name or password does not add
  // a piece.
  if (pieces.size() == 2) {
    username = http::Unescape(pieces[0]);
    password = http::Unescape(pieces[1]);
  } else if (!pieces.empty()) {
    username = http::Unescape(pieces[0]);
  }
  // The three socks spellings end up as one type; https is the http type with TLS switched on
  // below.
  e.Set("type", scheme == "http" || scheme == "https" ? "http" : "socks5");
  e.Set("server", u.host);
  e.Set("port", u.port);
  e.Set("username", username);
  e.Set("password", password);
  e.Set("skip-cert-verify", Truthy(q.Get("insecure")) || Truthy(q.Get("allowInsecure")));
  if (scheme == "https") e.Set("tls", true);
  return e;
}

std::optional<Map> ConvertLine(NameRegistry& names, std::string_view line) {
  const auto sep = line.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(line.substr(0, sep));
  const std::string_view body = line.substr(sep + 3);
  // These four come before the common URL parse because their bodies may be base64 rather than a
  // readable URL, so their converters get the raw line or body.
  if (scheme == "ss") return ConvertSS(names, line);
  if (scheme == "ssr") return ConvertSSR(names, body);
  if (scheme == "vless") return ConvertVLESS(names, line);
  if (scheme == "vmess") return ConvertVMess(names, line, body);
  const bool proxy_family =
      scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h";
  const bool known = proxy_family || scheme == "tuic" || scheme == "trojan" || scheme == "hysteria" ||
                     scheme == "hysteria2" || scheme == "hy2" || scheme == "anytls";
  // Unknown schemes leave before the URL is parsed. The last return takes whatever is not matched
  // above it, so a scheme added to this list needs its own branch there, or it becomes a plain
  // proxy.
  if (!known) return std::nullopt;
  auto u = http::ParseUrl(line);
  if (!u) return std::nullopt;
  if (scheme == "tuic") return ConvertTUIC(names, *u);
  if (scheme == "trojan") return ConvertTrojan(names, *u);
  if (scheme == "hysteria") return ConvertHysteria(names, *u);
  if (scheme == "hysteria2" || scheme == "hy2") return ConvertHysteria2(names, *u);
  if (scheme == "anytls") return ConvertAnyTLS(names, *u);
  return ConvertProxyLink(names, *u, scheme);
}

}  // namespace

std::string UniqueName(NameRegistry& names, const std::string& raw) {
  // Told apart as shown: two names that differ only in bytes that are not
  // UTF-8 are one name.
  const std::string name = strings::ValidUTF8(raw);
  // The counter starts at 0 with the first use, which keeps the bare name. Three links called "a"
  // become "a", "a-01" and "a-02"; the hundredth repeat is "a-100".
  auto [it, fresh] = names.try_emplace(name, 0);
  if (fresh) return name;
  return fmt::format("{}-{:02d}", name, ++it->second);
}

Result<std::string> TryDecodeBase64Link(std::string_view text) {
  std::optional<Error> last;
  auto attempt = [&](std::string_view t, Encoding enc) -> std::optional<std::string> {
    auto r = base64::Decode(t, enc);
    if (r) return std::move(*r);
    last = r.error();
    return std::nullopt;
  };
  // Padded text has a length divisible by 4, so the padded standard alphabet is tried first just
  // for such lengths.
  if (text.size() % 4 == 0)
    if (auto r = attempt(text, Encoding::Std)) return std::move(*r);
  for (auto enc : {Encoding::RawStd, Encoding::URL, Encoding::RawURL})
    if (auto r = attempt(text, enc)) return std::move(*r);
  if (text.size() % 4 != 0) {
    std::string padded(text);
    // The remainder is not 0 here, so one to three signs are added: a length of 6 gets two and
    // becomes 8.
    padded.append(4 - padded.size() % 4, '=');
    if (auto r = attempt(padded, Encoding::Std)) return std::move(*r);
  }
  // The loop above has made three failed attempts by now, so last is set; it holds the error of
  // the latest one.
  return Fail(*last);
}

Result<std::vector<value::Map>> ConvertsV2Ray(std::string_view body) {
  // Text that is not base64 comes back unchanged, so a plain list of links works too. The line
  // views below point into this string, which must outlive them.
  const std::string text = DecodeBase64(body);
  NameRegistry names;
  names.reserve(200);
  std::vector<Map> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Removes the carriage return of CRLF line ends, which would otherwise become part of the
    // link's last field.
    line = strings::TrimRight(line, " \r");
    if (line.empty() || line.find("://") == std::string_view::npos) continue;
    if (auto e = ConvertLine(names, line)) {
      // Texts decoded from escapes and base64 are outside bytes.
      Value entry(std::move(*e));
      value::MakeValidUTF8(entry);
      out.push_back(std::move(*entry.Get<Map>()));
    }
  }
  // Reached for an empty body as well as for one in which no line could be converted.
  if (out.empty()) return Fail(Error("convert v2ray subscribe error: format invalid"));
  return out;
}

}  // namespace zentra::common::convert
