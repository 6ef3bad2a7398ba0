/*
 * Turns text sources into routing data: CSV address ranges become a GeoIP list or an mmdb
 * database, and site rule files with a base64 block list become a GeoSite list. ReadSource loads a
 * file, a parser checks it line by line and reports errors as file:line, and a Build function
 * writes the result. Normalise belongs between ParseRanges and the Build functions, which do not
 * sort or trim overlaps themselves. RangeToCIDRs is the shared step that splits a range into the
 * network blocks the outputs need.
 */
#include "component/geodata/builder/builder.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "common/base64/base64.h"
#include "common/strings/strings.h"
#include "component/mmdb/writer.h"

namespace zentra::component::geodata::builder {
namespace {

namespace strings = common::strings;
using router::Domain;

Error At(std::string_view file, std::size_t line, std::string_view what) {
  return Errorf("{}:{}: {}", file, line, what);
}

// The lines of a text with their numbers, from 1.
template <class F>
Result<void> ForEachLine(std::string_view text, F&& f) {
  // Blank lines are counted too, so numbers match an editor's. A last line without a newline is
  // still delivered, a final newline adds no extra line, and the first failure from `f` ends the
  // walk.
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto r = f(line, number); !r) return r;
  }
  return {};
}

// The CSV columns of a line; an unterminated quote fails.
Result<std::vector<std::string>> SplitCsv(std::string_view line) {
  // Starting with one column makes the result never empty: "a," gives "a" and "". A quote may open
  // anywhere in a column, and commas inside quotes are kept, so "x, y",z gives the two columns x,
  // y and z.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        out.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        // A doubled quote inside quotes stands for one quote character; the extra step of `i`
        // keeps the second from closing the column.
        out.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  if (quoted) return Fail(Error("unterminated quote"));
  return out;
}

// An address as a number, and whether it is IPv4.
std::optional<std::pair<U128, bool>> ParseAddress(const std::string& text) {
  if (text.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return std::make_pair(U128(ntohl(a.s_addr)), true);
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  U128 n = 0;
  for (std::uint8_t b : a.s6_addr) n = (n << 8) | b;
  return std::make_pair(n, false);
}

// `n` must not be zero: __builtin_ctzll is undefined for zero, and with both halves empty the
// second call would get it. RangeToCIDRs handles zero before calling.
int TrailingZeros(U128 n) {
  const auto low = static_cast<std::uint64_t>(n);
  return low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(static_cast<std::uint64_t>(n >> 64));
}

// Shifting a 128-bit value by 128 is undefined, so the full mask is a case of its own.
U128 LowMask(int bits) { return bits >= 128 ? ~U128(0) : (U128(1) << bits) - 1; }

// The 16-byte form of a network of the range's family: IPv4 under ::/96.
std::pair<std::array<std::uint8_t, 16>, int> TreeNetwork(U128 addr, int bits, bool v4) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 15; i >= 0; --i, addr >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(addr);
  return {out, v4 ? bits + 96 : bits};
}

template <class F>
void ForEachCIDR(const std::vector<IPRange>& ranges, F&& f) {
  for (const auto& r : ranges)
    for (const auto& [addr, bits] : RangeToCIDRs(r.first, r.last, r.v4 ? 32 : 128)) f(r, addr, bits);
}

// Upper case is refused, so callers lower the text first. An empty string fails as well.
bool HostChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

bool ListNameChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return HostChars(std::string_view(&c, 1)) || c == '!' || c == '@';
  });
}

Result<mmdb::Writer> FillDB(const std::vector<IPRange>& ranges, mmdb::WriterMetadata meta,
                            const std::function<Result<std::string>(const IPRange&)>& value) {
  mmdb::Writer w(std::move(meta));
  for (const auto& r : ranges) {
    // Encoded once for each range and reused for all its blocks; the first value that fails
    // abandons the whole database.
    auto data = value(r);
    if (!data) return Fail(data.error());
    for (const auto& [addr, bits] : RangeToCIDRs(r.first, r.last, r.v4 ? 32 : 128)) {
      const auto [net, len] = TreeNetwork(addr, bits, r.v4);
      w.Insert(net, len, *data);
    }
  }
  return w;
}

}  // namespace

// `fields` is the number of columns after the two addresses. A returned range is of one family,
// has first <= last and has no empty field, which RangeToCIDRs and the builders rely on.
Result<std::vector<IPRange>> ParseRanges(std::string_view text, std::string_view file, std::size_t fields) {
  std::vector<IPRange> out;
  auto r = ForEachLine(text, [&](std::string_view line, std::size_t n) -> Result<void> {
    if (strings::Trim(line).empty()) return {};
    auto cols = SplitCsv(line);
    if (!cols) return Fail(At(file, n, cols.error().Text()));
    if (cols->size() != fields + 2)
      return Fail(At(file, n, fmt::format("{} columns where {} were expected", cols->size(), fields + 2)));
    auto first = ParseAddress((*cols)[0]);
    auto last = ParseAddress((*cols)[1]);
    if (!first || !last) return Fail(At(file, n, "not an IP address: " + (first ? (*cols)[1] : (*cols)[0])));
    if (first->second != last->second) return Fail(At(file, n, "the range mixes IPv4 and IPv6"));
    if (first->first > last->first) return Fail(At(file, n, "the range ends before it starts"));
    for (std::size_t i = 2; i < cols->size(); ++i)
      if ((*cols)[i].empty()) return Fail(At(file, n, fmt::format("column {} is empty", i + 1)));
    out.push_back({first->first, last->first, first->second, {cols->begin() + 2, cols->end()}});
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

// Leaves the ranges sorted, IPv4 before IPv6, and free of overlaps within a family. Where two
// overlap, the one sorted earlier keeps the shared part: 1-10 A and 5-20 B become 1-10 A and 11-20
// B, while 3-5 B inside 1-10 A disappears.
void Normalise(std::vector<IPRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const IPRange& a, const IPRange& b) {
    return std::make_tuple(!a.v4, a.first, a.last) < std::make_tuple(!b.v4, b.first, b.last);
  });
  std::vector<IPRange> out;
  out.reserve(ranges.size());
  for (auto& r : ranges) {
    if (!out.empty() && out.back().v4 == r.v4) {
      auto& prev = out.back();
      if (r.first <= prev.last) {
        if (r.last <= prev.last) continue;
        // Cannot overflow, because r.last is larger than prev.last here.
        r.first = prev.last + 1;
      }
      // Tested after the trimming, so overlapping ranges with equal fields join too: 1-10 A and
      // 5-20 A are first cut to 11-20 and then merged into 1-20.
      if (r.first == prev.last + 1 && r.fields == prev.fields) {
        prev.last = r.last;
        continue;
      }
    }
    out.push_back(std::move(r));
  }
  ranges = std::move(out);
}

// Takes the largest aligned block that fits, again and again, and so gives the shortest list. With
// width 32, 1 to 6 gives 1/32, 2/31, 4/31 and 6/32: at 4 the alignment would allow a /30, but that
// ends at 7, so the block is halved. `first` must not exceed `last`.
std::vector<std::pair<U128, int>> RangeToCIDRs(U128 first, U128 last, int width) {
  std::vector<std::pair<U128, int>> out;
  while (true) {
    // Zero is aligned to every block size, so it starts from the full width. `first` is a multiple
    // of the block size, so adding the mask only fills zero bits and cannot overflow.
    int k = first == 0 ? width : std::min(TrailingZeros(first), width);
    while (k > 0 && first + LowMask(k) > last) --k;
    out.emplace_back(first, width - k);
    const U128 end = first + LowMask(k);
    // Checked before the increment, because a range ending at the highest IPv6 address would wrap
    // `end + 1` to zero and start over.
    if (end >= last) break;
    first = end + 1;
  }
  return out;
}

const std::vector<std::string>& PrivateNetworks() {
  static const std::vector<std::string> kNetworks = {
      "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "100.64.0.0/10",
      "224.0.0.0/4", "::1/128",       "fc00::/7",       "fe80::/10",   "ff00::/8"};
  return kNetworks;
}

// Codes are upper-cased before they become map keys, so "de" and "DE" share one entry, and the map
// puts the entries in code order. Each range needs at least one field.
router::GeoIPList BuildGeoIP(const std::vector<IPRange>& countries) {
  std::map<std::string, router::GeoIP> by_code;
  ForEachCIDR(countries, [&](const IPRange& r, U128 addr, int bits) {
    const auto code = strings::Upper(r.fields.at(0));
    auto& entry = by_code[code];
    entry.set_country_code(code);
    auto* c = entry.add_cidr();
    // Called with `v4` false just for the byte layout; the prefix set below counts within the
    // address's own family, so an IPv4 /8 stays 8 beside its 4-byte address.
    const auto [net, len] = TreeNetwork(addr, bits, false);
    c->set_ip(r.v4 ? std::string(net.begin() + 12, net.end()) : std::string(net.begin(), net.end()));
    c->set_prefix(static_cast<std::uint32_t>(bits));
  });
  // Added whatever the sources hold; a source code that upper-cases to PRIVATE would share this
  // entry.
  auto& priv = by_code["PRIVATE"];
  priv.set_country_code("PRIVATE");
  for (const auto& text : PrivateNetworks()) {
    const auto slash = text.find('/');
    auto addr = ParseAddress(text.substr(0, slash));
    auto* c = priv.add_cidr();
    const auto [net, len] = TreeNetwork(addr->first, 0, addr->second);
    c->set_ip(addr->second ? std::string(net.begin() + 12, net.end()) : std::string(net.begin(), net.end()));
    c->set_prefix(static_cast<std::uint32_t>(std::stoi(text.substr(slash + 1))));
  }
  router::GeoIPList list;
  for (auto& [code, entry] : by_code) *list.add_entry() = std::move(entry);
  return list;
}

Result<std::string> BuildCountryDB(const std::vector<IPRange>& countries, std::uint64_t epoch) {
  // The range's first field must be the country code; `at` throws when it is absent.
  auto w = FillDB(countries, {"Quarn-Country", "IP to country by NRO and the regional registries", epoch},
                  [](const IPRange& r) -> Result<std::string> {
                    return mmdb::EncodeValue(mmdb::Map{{"country", mmdb::Map{{"iso_code", strings::Upper(r.fields.at(0))}}}});
                  });
  if (!w) return Fail(w.error());
  return w->Bytes();
}

Result<std::string> BuildASNDB(const std::vector<IPRange>& asns, std::uint64_t epoch) {
  // The type is one the ASN reader takes for the layout written here.
  auto w = FillDB(asns, {"DBIP-ASN-Lite (compat=GeoLite2-ASN)", "IP to ASN by RouteViews, DB-IP and NRO", epoch},
                  [](const IPRange& r) -> Result<std::string> {
                    // Each range needs two fields, the number and the organisation. The number
                    // must be bare decimal digits that fit 32 bits: "64500" passes, while
                    // "AS64500", "64500 " and "4294967296" fail.
                    const auto& text = r.fields.at(0);
                    std::uint32_t number = 0;
                    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
                    if (ec != std::errc() || end != text.data() + text.size())
                      return Fail(Errorf("not an AS number: {}", text));
                    return mmdb::EncodeValue(mmdb::Map{{"autonomous_system_number", mmdb::Value(number)},
                                                       {"autonomous_system_organization", r.fields.at(1)}});
                  });
  if (!w) return Fail(w.error());
  return w->Bytes();
}

Result<std::vector<SiteLine>> ParseSiteList(std::string_view text, std::string_view file) {
  std::vector<SiteLine> out;
  auto r = ForEachLine(text, [&](std::string_view line, std::size_t n) -> Result<void> {
    // The comment is cut before anything else is read, so no rule can contain '#', not even a
    // regular expression. Spaces split words further down, so a rule cannot contain those either.
    line = strings::Trim(line.substr(0, line.find('#')));
    if (line.empty()) return {};
    std::istringstream words{std::string(line)};
    std::string rule, word;
    words >> rule;
    SiteLine s;
    s.where = fmt::format("{}:{}", file, n);
    std::string kind = "domain";
    s.value = rule;
    // Only the first colon splits, so regexp:^a:b$ keeps ^a:b$ as its value. A rule without a
    // colon is a domain.
    if (const auto colon = rule.find(':'); colon != std::string::npos) {
      kind = rule.substr(0, colon);
      s.value = rule.substr(colon + 1);
    }
    if (kind == "domain" || kind == "full") {
      s.type = kind == "full" ? Domain::Full : Domain::RootDomain;
      s.value = strings::Lower(s.value);  // names are matched without regard to case
      if (!HostChars(s.value)) return Fail(At(file, n, "not a domain: " + s.value));
    } else if (kind == "keyword") {
      s.type = Domain::Plain;
      if (s.value.empty()) return Fail(At(file, n, "empty keyword"));
    } else if (kind == "regexp") {
      s.type = Domain::Regex;
      // Compiled only to reject a bad expression here, with its line number; the output carries
      // the text.
      RE2 re(s.value, RE2::Quiet);
      if (s.value.empty() || !re.ok()) return Fail(At(file, n, "not a regular expression: " + s.value));
    } else if (kind == "include") {
      // The name is not lowered, because BuildGeoSite looks it up exactly as the list is keyed.
      s.include = true;
      if (!ListNameChars(s.value)) return Fail(At(file, n, "not a list name: " + s.value));
    } else {
      return Fail(At(file, n, "unknown rule kind: " + kind));
    }
    while (words >> word) {
      if (word.size() < 2 || word[0] != '@') return Fail(At(file, n, "unexpected text: " + word));
      auto attr = strings::Lower(word.substr(1));
      // The same words label a plain rule but filter an include. For include:x @a @-b, `want` gets
      // a and `skip` gets b; on a plain rule @-b is simply an attribute named "-b".
      if (!s.include) {
        s.attrs.push_back(std::move(attr));
      } else if (attr[0] == '-') {
        // "@-" is long enough for the check above but names no attribute.
        if (attr.size() == 1) return Fail(At(file, n, "unexpected text: " + word));
        s.skip.push_back(attr.substr(1));
      } else {
        s.want.push_back(std::move(attr));
      }
    }
    out.push_back(std::move(s));
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<SiteSources> ReadSiteDir(const std::string& dir) {
  SiteSources out;
  std::error_code ec;
  // The error_code forms end the loop instead of throwing, so a directory that cannot be opened
  // and a failed step both surface in the check after the loop.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto text = ReadSource(it->path().string());
    if (!text) return Fail(text.error());
    auto lines = ParseSiteList(*text, it->path().string());
    if (!lines) return Fail(lines.error());
    // The whole file name, extension included, is the list's name and what an include must spell.
    // Subdirectories are not entered.
    out[it->path().filename().string()] = std::move(*lines);
  }
  if (ec) return Fail(Errorf("read {}: {}", dir, ec.message()));
  return out;
}

Result<std::vector<std::string>> ParseBlockedList(std::string_view base64_text, std::string_view file) {
  std::string packed;
  // Line breaks and blanks from wrapped base64 are removed before decoding.
  for (char c : base64_text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') packed += c;
  auto text = common::base64::Decode(packed, common::base64::Encoding::Std);
  if (!text) return Fail(Errorf("{}: {}", file, text.error()));
  std::vector<std::string> out;
  std::set<std::string> seen;
  (void)ForEachLine(*text, [&](std::string_view line, std::size_t) -> Result<void> {
    line = strings::Trim(line);
    // Stays empty when no lead matches, and HostChars then rejects the empty host. Comment lines
    // and exceptions starting with "@@" drop out this way.
    std::string_view rest;
    for (std::string_view lead : {"||", ".", "|https://", "|http://"})
      if (line.starts_with(lead)) {
        rest = line.substr(lead.size());
        break;
      }
    const auto host = strings::Lower(rest.substr(0, rest.find_first_of("/:^*?%")));
    // The host must be a complete name, not the front of a pattern: ||a.test^ and ||a.test/x give
    // a.test, but ||a.te* is dropped because the cut falls at '*'. The size comparison comes first
    // and keeps the index inside `rest`.
    const bool whole = rest.size() == host.size() || std::string_view("/:^").find(rest[host.size()]) != std::string_view::npos;
    // The insert comes last in the chain, so only accepted hosts are remembered. The result keeps
    // source order without duplicates.
    if (whole && HostChars(host) && host.find('.') != std::string::npos && seen.insert(host).second) out.push_back(host);
    return {};
  });
  return out;
}

Result<router::GeoSiteList> BuildGeoSite(const SiteSources& lists, const std::vector<std::string>& blocked) {
  using Rules = std::vector<const SiteLine*>;
  // Finished lists, includes already expanded. References to std::map values survive later
  // inserts, so resolve can hand out pointers while the recursion adds lists. The rules themselves
  // point into `lists`.
  std::map<std::string, Rules> done;
  std::set<std::string> running;
  std::function<Result<const Rules*>(const std::string&, const std::string&)> resolve =
      [&](const std::string& name, const std::string& where) -> Result<const Rules*> {
    // Looked up before the cycle check, so a list included by two others is expanded once and is
    // no error. If a includes b and b includes a, the inner call finds a still in `running` and
    // fails.
    if (auto it = done.find(name); it != done.end()) return &it->second;
    auto src = lists.find(name);
    if (src == lists.end()) return Fail(Errorf("{}: no list named {}", where, name));
    if (!running.insert(name).second) return Fail(Errorf("{}: the includes of {} form a cycle", where, name));
    Rules rules;
    for (const auto& line : src->second) {
      if (!line.include) {
        rules.push_back(&line);
        continue;
      }
      auto sub = resolve(line.value, line.where);
      if (!sub) return Fail(sub.error());
      auto has = [](const SiteLine* r, const std::string& a) {
        return std::find(r->attrs.begin(), r->attrs.end(), a) != r->attrs.end();
      };
      for (const SiteLine* r : **sub) {
        // A rule must carry all wanted attributes and none of the skipped ones; an include without
        // filters keeps every rule. The test runs on the included list after its own includes are
        // expanded, so it reaches nested rules too.
        const bool keep = std::all_of(line.want.begin(), line.want.end(), [&](auto& a) { return has(r, a); }) &&
                          std::none_of(line.skip.begin(), line.skip.end(), [&](auto& a) { return has(r, a); });
        if (keep) rules.push_back(r);
      }
    }
    running.erase(name);
    return &done.emplace(name, std::move(rules)).first->second;
  };

  router::GeoSiteList out;
  for (const auto& [name, lines] : lists) {
    auto rules = resolve(name, name);
    if (!rules) return Fail(rules.error());
    auto* entry = out.add_entry();
    entry->set_country_code(strings::Upper(name));
    std::set<std::tuple<int, std::string_view, std::vector<std::string>>> seen;
    for (const SiteLine* r : **rules) {
      // Attributes are part of the key, so the same domain with different attributes stays as
      // separate entries.
      if (!seen.emplace(r->type, r->value, r->attrs).second) continue;
      auto* d = entry->add_domain();
      d->set_type(r->type);
      d->set_value(r->value);
      for (const auto& a : r->attrs) {
        auto* attr = d->add_attribute();
        attr->set_key(a);
        attr->set_bool_value(true);
      }
    }
  }
  // Written even when `blocked` is empty. Each host is a root domain, so its subdomains match as
  // well.
  auto* gfw = out.add_entry();
  gfw->set_country_code("GFW");
  for (const auto& host : blocked) {
    auto* d = gfw->add_domain();
    d->set_type(Domain::RootDomain);
    d->set_value(host);
  }
  return out;
}

Result<std::string> ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Content without the zstd frame mark, or shorter than it, is returned as read, so plain and
  // packed sources can be mixed.
  if (raw.size() < 4 || raw.compare(0, 4, "\x28\xB5\x2F\xFD") != 0) return raw;
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer input{raw.data(), raw.size(), 0};
  std::size_t last = 0;
  while (true) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &output, &input);
    if (ZSTD_isError(last)) return Fail(Errorf("{}: {}", path, ZSTD_getErrorName(last)));
    out.append(chunk.data(), output.pos);
    // Used-up input alone is not enough: a full output buffer can mean the decoder still holds
    // data, so the loop runs again until a call leaves room.
    if (input.pos == input.size && output.pos < output.size) break;
  }
  // Zero means a frame was fully decoded and flushed; anything else, once the input is used up,
  // means the decoder still expected bytes.
  if (last != 0) return Fail(Errorf("{}: truncated zstd data", path));
  return out;
}

}  // namespace zentra::component::geodata::builder
