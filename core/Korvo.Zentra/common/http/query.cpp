#include "common/http/query.h"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace zentra::common::http {

Result<PathRef> ParsePathRef(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(boost::urls::string_view(text.data(), text.size()));
  if (!r) return Fail(Errorf("parse \"{}\": invalid URI for request", text));
  PathRef out;
  out.path = std::string(r->encoded_path());
  out.has_query = r->has_query();
  out.query = std::string(r->encoded_query());
  return out;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto part = query.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    auto decode = [](std::string_view s) {
      std::string t(s);
      std::replace(t.begin(), t.end(), '+', ' ');
      std::string o;
      for (std::size_t i = 0; i < t.size(); ++i) {
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
          o += static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2]));
          i += 2;
        } else {
          o += t[i];
        }
      }
      return o;
    };
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(part), "");
    } else {
      out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
    }
  }
  return out;
}

namespace {

// Percent-encodes every byte but the unreserved ones and those in `keep`;
// a blank becomes `blank` when that is set.
std::string Escape(std::string_view s, std::string_view keep, char blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank != 0) {
      out += blank;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, "", '+'); }

}  // namespace

std::string PathEscape(std::string_view segment) { return Escape(segment, "$&+:=@", 0); }

std::string EncodeQuery(QueryValues values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace zentra::common::http
