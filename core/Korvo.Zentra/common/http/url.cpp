#include "common/http/url.h"

#include <algorithm>
#include <charconv>

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

namespace zentra::common::http {
namespace {

bool ValidScheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool ValidPort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc() && end == p.data() + p.size() && v <= 65535;
}

std::string Bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

std::string Url::Target() const {
  std::string out = path.empty() ? "/" : path;
  if (out.front() != '/') out.insert(0, "/");
  if (has_query) out += "?" + query;
  return out;
}

std::string Url::Authority() const {
  std::string out = Bracketed(host);
  if (!port.empty() && port != DefaultPort(scheme)) out += ":" + port;
  return out;
}

std::string Url::HostPort() const {
  const std::string p = port.empty() ? std::string(DefaultPort(scheme)) : port;
  return Bracketed(host) + ":" + p;
}

std::string Url::String() const {
  std::string out = scheme + "://";
  if (has_userinfo) out += user + (password.empty() ? "" : ":" + password) + "@";
  out += Bracketed(host);
  if (!port.empty()) out += ":" + port;
  out += path;
  if (has_query) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string Url::Redacted() const {
  std::string out = scheme + "://" + Bracketed(host);
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string WithoutUserinfo(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const auto start = scheme_end + 3;
  const auto end = text.find_first_of("/?#", start);
  const auto at = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("parse \"{}\": {}", WithoutUserinfo(text), why)); };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || !ValidScheme(text.substr(0, sep))) return fail("missing protocol scheme");
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char& c : u.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);

  // A user name may carry bytes the grammar does not allow; only what follows
  // the last '@' goes to the parser.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto info = authority.substr(0, at);
    const auto colon = info.find(':');
    u.has_userinfo = true;
    u.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  if (authority.starts_with('[') && authority.find(']') == std::string_view::npos) return fail("missing ']' in host");
  auto parsed = boost::urls::parse_authority(boost::urls::string_view(authority.data(), authority.size()));
  if (!parsed) {
    // Tell a bad port from a bad host the way a reader would.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.substr(colon).find(']') == std::string_view::npos &&
        !ValidPort(authority.substr(colon + 1)))
      return fail("invalid port");
    return fail("invalid host");
  }
  const auto& a = *parsed;
  u.host = a.host_address();
  if (a.has_port()) {
    u.port = std::string(a.port());
    if (!u.port.empty() && !ValidPort(u.port)) return fail("invalid port");
  }
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  if (auto absolute = ParseUrl(ref)) return absolute;
  const Error bad("failed to parse Location header");
  const std::string base_text = base.String();  // the views below point into it
  auto base_view = boost::urls::parse_uri(base_text);
  auto ref_view = boost::urls::parse_uri_reference(boost::urls::string_view(ref.data(), ref.size()));
  if (!base_view || !ref_view) return Fail(bad);
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base_view, *ref_view, out); !r) return Fail(bad);
  auto resolved = ParseUrl(std::string_view(out.buffer().data(), out.buffer().size()));
  if (!resolved) return Fail(bad);
  return resolved;
}

std::string Unescape(std::string_view text) {
  auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  if (!escaped) return std::string(text);
  return escaped->decode();
}

}  // namespace zentra::common::http
