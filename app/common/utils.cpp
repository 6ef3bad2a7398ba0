/*
 * Computes small results from plain values: random ids, masked log lines, the local address,
 * locales, file names, labels, time texts and version order. The helpers in the unnamed namespace
 * do the parsing, often by cutting text with `split` into views of the caller's string, and the
 * `Utils` methods combine them. Log masking is the longest path: `filterSensitiveDomains` sends
 * each pattern through `replaceAll`, whose callback decides per match whether to mask. Nothing is
 * kept between calls except patterns and constants built once, so the methods can be called in any
 * order.
 */
#include "app/common/utils.h"

#include <QByteArray>
#include <QDate>
#include <QHostAddress>
#include <QNetworkInterface>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <random>

#include "app/common/base/utf8.h"

namespace app::common {
namespace {

// Every call seeds its own generator from four `random_device` values, so callers share no
// generator and need no lock.
std::mt19937_64 freshGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

// Empty pieces are kept: "a..b" cut at "." gives "a", "" and "b", and an empty text gives one
// empty piece, so the result is never empty. The pieces are views into `text`, which must outlive
// them. `sep` must not be empty, or the search would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: `tolower` is undefined for negative values, which bytes of
  // non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---- masking of engine log lines ----

// Names under these public services are never masked.
constexpr std::array<std::string_view, 13> kSparedSuffixes = {
    "google.com", "gstatic.com", "googleapis.com", "cloudflare.com", "cloudflare-dns.com",
    "github.com", "apple.com",   "icloud.com",     "microsoft.com",  "baidu.com",
    "qq.com",     "taobao.com",  "alipay.com",
};
// Such an ending adds 2 points in `shouldMaskDomain`, one short of the 3 that mask a name, so it
// needs a suspicious label beside it.
constexpr std::array<std::string_view, 8> kSuspectTopLabels = {"top", "xyz", "site", "online",
                                                               "tech", "club", "icu", "tk"};

// A name of at least two labels, each starting and ending with a letter or digit. The outer
// parentheses make the whole name group 1, which is the group `replaceAll` passes on, so a pattern
// using this must not open another group before it.
#define APP_DOMAIN R"(([a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?)+))"

const std::array<const RE2*, 3>& domainPatterns() {
  // Built on first use and never deleted, so the patterns stay valid for code that still logs
  // while the process shuts down.
  static const std::array<const RE2*, 3> patterns = {
      new RE2(R"(\[DNS\]\s+resolve\s+)" APP_DOMAIN),
      new RE2(R"(\[DNS\]\s+)" APP_DOMAIN R"(\s+-->)"),
      new RE2(R"(\[DNS\]\s+cache\s+hit\s+)" APP_DOMAIN),
  };
  return patterns;
}
#undef APP_DOMAIN

// Scores how machine-made a name looks and masks from 3 points up. "a1b2c3d4.xyz" gets 3 for
// mixing digits and letters, 1 for a digit in a label of 6 to 12 characters and 2 for "xyz", 6 in
// all. "shop.top" gets only the 2 for its ending and stays readable. Names outside 4 to 63
// characters are left alone.
bool shouldMaskDomain(std::string_view domain) {
  if (domain.size() < 4 || domain.size() > 63) return false;
  const std::string name = lower(domain);
  const auto labels = split(name, ".");
  if (labels.size() < 2) return false;
  for (std::string_view suffix : kSparedSuffixes) {
    if (name.ends_with(suffix)) return false;
  }
  int score = 0;
  // The last label is left out here; it counts only through `kSuspectTopLabels` below.
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    const std::string_view label = labels[i];
    if (label.size() < 3) continue;
    const bool digit = std::ranges::any_of(label, [](char c) { return c >= '0' && c <= '9'; });
    // Checking a to z is enough because `name` was lower-cased above.
    const bool letter = std::ranges::any_of(label, [](char c) { return (c >= 'a' && c <= 'z'); });
    if (digit && letter) score += 3;
    if (label.find('-') != std::string_view::npos) score += 2;
    if (label.size() >= 6 && label.size() <= 12 && digit) score += 1;
  }
  if (std::ranges::find(kSuspectTopLabels, labels.back()) != kSuspectTopLabels.end()) score += 2;
  return score >= 3;
}

std::string maskDomain(std::string_view domain) {
  const auto labels = split(domain, ".");
  if (labels.size() < 2) return "***.***";
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    const std::string_view label = labels[i];
    // Shorter labels are hidden whole, since a first and last character would give away most of
    // them: "a1b2c3d4.xyz" becomes "a***4.***".
    if (label.size() >= 4) {
      out += label.front();
      out += "***";
      out += label.back();
    } else {
      out += "***";
    }
  }
  return out;
}

// Takes the text only if all of it is one integer that fits: "12x", "", "+" and an overflowing
// number give none.
std::optional<long long> parseInt(std::string_view text) {
  long long v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // `from_chars` accepts a leading minus but not a plus, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return v;
}

// Recognises 10.x, 127.x, 172.16.x to 172.31.x and 192.168.x by the first two numbers alone. Other
// ranges, link-local 169.254.x among them, count as public and get masked.
bool isPrivateOrLocalIp(std::string_view address) {
  const auto parts = split(address, ".");
  if (parts.size() != 4) return false;
  const auto first = parseInt(parts[0]);
  const auto second = parseInt(parts[1]);
  if (!first || !second) return false;
  return *first == 10 || *first == 127 || (*first == 172 && *second >= 16 && *second <= 31) ||
         (*first == 192 && *second == 168);
}

std::string maskIp(std::string_view address) {
  const auto parts = split(address, ".");
  if (parts.size() != 4 || parts[3].empty()) return "***.***.***.***";
  return std::string(parts[0]) + ".***.***.*" + parts[3].back();
}

std::string maskIpv6(std::string_view address) {
  const auto parts = split(address, ":");
  // A shortened address can have few pieces: "::1" splits into "", "" and "1" and is hidden whole,
  // while "2001:db8::1" has four and keeps its "2001".
  if (parts.size() < 4) return "****:****:****:****";
  return std::string(parts[0]) + ":****:****:****";
}

// Replaces every match of `re` in `text` by what `replace` makes of the match
// and its first group.
template <class Replace>
std::string replaceAll(const RE2& re, std::string_view text, Replace&& replace) {
  // The result grows in a string of its own because the match groups point into `text`, which must
  // stay unchanged until the loop ends.
  std::string out;
  out.reserve(text.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  // `pos` may equal the length, so an empty match at the very end is still found. The whole text
  // is passed with a start position, not a cut-off tail, so that `\b` still sees the character
  // before `pos`.
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out += replace(std::string_view(groups[0].data(), groups[0].size()),
                   std::string_view(groups[1].data(), groups[1].size()));
    if (end == start) {  // an empty match moves on by one character
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// ---- versions ----

Result<long long> versionPart(std::string_view part) {
  if (auto v = parseInt(part)) return *v;
  return fail("invalid version number \"" + std::string(part) + "\"");
}

// Gives major, minor, patch and build as numbers, with 0 for what is absent: "1.2+7" becomes {1,
// 2, 0, 7}. A fourth dotted part is never read, so it can neither count nor fail.
Result<std::array<long long, 4>> versionKey(std::string_view text) {
  std::array<long long, 4> key{0, 0, 0, 0};
  const std::size_t plus = text.find('+');
  const auto parts = split(text.substr(0, plus), ".");
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
    auto v = versionPart(parts[i]);
    if (!v) return fail(v.error());
    key[i] = *v;
  }
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    // A second "+" ends the build number: "1.2.3+5+9" has build 5. An empty one, as in "1.2.3+",
    // is an error.
    build = build.substr(0, build.find('+'));
    auto v = versionPart(build);
    if (!v) return fail(v.error());
    key[3] = *v;
  }
  return key;
}

// ---- Content-Disposition ----

// The parameters of a header value "value; name=value; name="quoted"", names lower-cased.
std::vector<std::pair<std::string, std::string>> headerParameters(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;  // past ';'
    // Whichever comes first decides: a ";" before any "=" means a parameter without a value, which
    // is skipped. With neither left, `i` becomes npos and the loop ends.
    const std::size_t eq = header.find_first_of("=;", i);
    if (eq == std::string_view::npos || header[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = lower(trim(header.substr(i, eq - i)));
    std::size_t v = eq + 1;
    while (v < header.size() && header[v] == ' ') ++v;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      for (++v; v < header.size() && header[v] != '"'; ++v) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v];
      }
      // The search starts at the closing quote, so a ";" inside the quotes stays part of the
      // value.
      i = header.find(';', v);
    } else {
      const std::size_t endv = header.find(';', v);
      value = std::string(trim(header.substr(v, endv == std::string_view::npos ? std::string_view::npos : endv - v)));
      i = endv;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

// Decimal digits one higher, as long as they are: "9" → "10", "0099" → "100".
std::string incrementDigits(std::string_view digits) {
  std::string n(digits);
  // Drops leading zeros but keeps at least one digit: "000" becomes "0", then "1". `digits` must
  // not be empty, as the length minus one would wrap around; the `\d+` in `getOverwriteLabel`
  // ensures that.
  n.erase(0, std::min(n.find_first_not_of('0'), n.size() - 1));
  for (std::size_t i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  // Every digit was a 9 and is now 0, so the carry adds a place: "99" has become "00" and gives
  // "100".
  return "1" + n;
}

}  // namespace

bool isWifiInterface(const NetInterface& iface) {
  const std::string name = lower(iface.name);
  return name.find("wlan") != std::string::npos || name.find("wi-fi") != std::string::npos || name == "en0" ||
         name == "eth0";
}

bool hasIpv4Address(const NetInterface& iface) {
  return std::ranges::any_of(iface.addresses, [](const NetInterface::Address& a) { return a.ipv4; });
}

std::string Utils::id() const {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string out = std::to_string(micros.count());
  auto gen = freshGenerator();
  std::uniform_int_distribution<int> letter('a', 'z');
  // The letters tell apart ids made within the same microsecond.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(letter(gen));
  return out;
}

std::string Utils::uuidV4() const {
  auto gen = freshGenerator();
  std::uniform_int_distribution<int> byte(0, 255);
  std::array<unsigned, 16> b{};
  for (auto& v : b) v = static_cast<unsigned>(byte(gen));
  // The high half of byte 6 holds the version, so 0xAB becomes 0x4B. The top two bits of byte 8
  // hold the variant, so 0xFF becomes 0xBF and the fourth group starts with 8, 9, a or b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string Utils::filterSensitiveDomains(std::string_view line) const {
  std::string text(line);
  // The patterns run one after another, each on the previous one's output. An IPv4 address caught
  // here scores 0, as its labels have at most three characters and no letters, and is left to the
  // address pass below.
  for (const RE2* re : domainPatterns()) {
    text = replaceAll(*re, text, [](std::string_view match, std::string_view domain) {
      std::string out(match);
      if (!shouldMaskDomain(domain)) return out;
      // The text before the name in each pattern contains no dot, so the first hit is the name
      // itself.
      const std::size_t at = out.find(domain);
      if (at != std::string::npos) out.replace(at, domain.size(), maskDomain(domain));
      return out;
    });
  }
  static const RE2 ipv4(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  text = replaceAll(ipv4, text, [](std::string_view match, std::string_view) {
    return isPrivateOrLocalIp(match) ? std::string(match) : maskIp(match);
  });
  static const RE2 ipv6(R"(\[([0-9a-fA-F:]+)\])");
  text = replaceAll(ipv6, text, [](std::string_view match, std::string_view inside) {
    // The pattern also fits a bracketed hex word such as "[DEADBEEF]"; without a colon it is no
    // address and stays.
    if (inside.find(':') == std::string_view::npos) return std::string(match);
    return "[" + maskIpv6(inside) + "]";
  });
  return text;
}

std::string Utils::getLocalIpAddress() const {
  std::vector<NetInterface> interfaces;
  for (const QNetworkInterface& qi : QNetworkInterface::allInterfaces()) {
    NetInterface iface{qi.name().toStdString(), {}};
    for (const QNetworkAddressEntry& entry : qi.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.isLoopback() || ip.isLinkLocal()) continue;
      QHostAddress plain = ip;
      // Without this the text could end in "%" and an interface name, which is not part of the
      // address itself.
      plain.setScopeId({});
      iface.addresses.push_back({plain.toString().toStdString(), ip.protocol() == QAbstractSocket::IPv4Protocol});
    }
    interfaces.push_back(std::move(iface));
  }
  return chooseLocalIpAddress(std::move(interfaces));
}

std::string Utils::chooseLocalIpAddress(std::vector<NetInterface> interfaces) {
  // Equal interfaces keep the order they came in, so the choice is repeatable for the same list.
  // Wi-Fi outranks IPv4: a Wi-Fi interface with only IPv6 still goes before a wired one with IPv4.
  std::ranges::stable_sort(interfaces, [](const NetInterface& a, const NetInterface& b) {
    const bool wa = isWifiInterface(a), wb = isWifiInterface(b);
    if (wa != wb) return wa;
    return hasIpv4Address(a) && !hasIpv4Address(b);
  });
  for (NetInterface& iface : interfaces) {
    // Even the preferred interface is passed over when it has no address.
    if (iface.addresses.empty()) continue;
    std::ranges::stable_partition(iface.addresses, [](const NetInterface::Address& a) { return a.ipv4; });
    return iface.addresses.front().text;
  }
  return "";
}

std::optional<l10n::Locale> Utils::getLocaleForString(std::optional<std::string_view> text) const {
  if (!text) return std::nullopt;
  const auto parts = split(*text, "_");
  auto q = [](std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); };
  // `split` gives at least one part, so an empty text is a locale with an empty language, not
  // none. The second of two parts is always taken as the country.
  switch (parts.size()) {
    case 1: return l10n::Locale{q(parts[0]), std::nullopt, std::nullopt};
    case 2: return l10n::Locale{q(parts[0]), std::nullopt, q(parts[1])};
    case 3: return l10n::Locale{q(parts[0]), q(parts[1]), q(parts[2])};
    default: return std::nullopt;
  }
}

std::optional<std::string> Utils::getFileNameForDisposition(std::optional<std::string_view> header) const {
  if (!header) return std::nullopt;
  const auto params = headerParameters(*header);
  // A first pass over all parameters lets "filename*" win wherever it stands. One without "''"
  // does not count, and the search goes on to the plain "filename".
  for (const auto& [name, value] : params) {
    if (name != "filename*") continue;
    const auto parts = split(value, "''");
    if (parts.size() >= 2) {
      const QByteArray encoded(parts[1].data(), static_cast<qsizetype>(parts[1].size()));
      // The character set named before "''" is not consulted; the decoded bytes alone decide how
      // the name is read.
      return validUtf8OrGb18030(QByteArray::fromPercentEncoding(encoded).toStdString());
    }
  }
  for (const auto& [name, value] : params) {
    if (name == "filename") return validUtf8OrGb18030(value);
  }
  return std::nullopt;
}

std::string Utils::getOverwriteLabel(std::string_view label) const {
  // The number must close the label: "Work (2) x" does not match and gets "(1)" appended.
  static const RE2 numbered(R"(\((\d+)\)$)");
  re2::StringPiece groups[2];
  if (!numbered.Match(re2::StringPiece(label.data(), label.size()), 0, label.size(), RE2::UNANCHORED, groups, 2)) {
    return std::string(label) + "(1)";
  }
  const std::size_t start = static_cast<std::size_t>(groups[0].data() - label.data());
  return std::string(label.substr(0, start)) + "(" +
         incrementDigits(std::string_view(groups[1].data(), groups[1].size())) + ")";
}

std::string Utils::getTimeText(std::optional<std::int64_t> milliseconds) const {
  if (!milliseconds) return "00:00:00";
  const double s = static_cast<double>(*milliseconds) / 1000.0;
  // Rounding down, not towards zero, puts -5 s into hour -1, which fits the minutes and seconds
  // counted up by `modulo` below.
  const auto hours = static_cast<std::int64_t>(std::floor(s / 3600));
  if (hours > 99) return "99:59:59";
  // A modulo that is never negative: -5 s is 59 minutes and 55 seconds into hour -1.
  auto modulo = [](double x, double m) {
    const double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
  };
  const auto minutes = static_cast<std::int64_t>(std::floor(modulo(s / 60, 60)));
  const auto seconds = static_cast<std::int64_t>(std::floor(modulo(s, 60)));
  return getDateStringLast2(hours) + ":" + getDateStringLast2(minutes) + ":" + getDateStringLast2(seconds);
}

std::string Utils::getDateStringLast2(std::int64_t n) const {
  const std::string text = "0" + std::to_string(n);
  // Keeps only two characters, so 7 gives "07", -1 gives "-1" and 100 would give "00";
  // `getTimeText` caps the hours before calling it.
  return text.substr(text.size() - 2);
}

std::string Utils::logFile() const {
  return "Brindor_" + QDate::currentDate().toString(Qt::ISODate).left(10).toStdString() + ".log";
}

Result<int> Utils::compareVersions(std::string_view a, std::string_view b) const {
  // Both versions are read completely before comparing, so a bad part fails the call even where an
  // earlier part would have settled the order.
  const auto ka = versionKey(a);
  if (!ka) return fail(ka.error());
  const auto kb = versionKey(b);
  if (!kb) return fail(kb.error());
  for (std::size_t i = 0; i < 4; ++i) {
    if ((*ka)[i] != (*kb)[i]) return (*ka)[i] < (*kb)[i] ? -1 : 1;
  }
  return 0;
}

std::string Utils::generateRandomString() const {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto gen = freshGenerator();
  // Counts characters, not bytes: with three bytes for an ideograph, 200 characters can take up to
  // 600 bytes.
  const int length = 20 + std::uniform_int_distribution<int>(0, 180)(gen);
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<std::size_t> ascii(0, kChars.size() - 1);
  std::uniform_int_distribution<unsigned> ideograph(0x4E00, 0x9FA5);
  std::string out;
  for (int i = 0; i < length; ++i) {
    if (coin(gen) == 0) {
      out += kChars[ascii(gen)];
    } else {
      const unsigned cp = ideograph(gen);  // three UTF-8 bytes
      // The whole range lies between U+0800 and U+FFFF, clear of the surrogates, so three bytes
      // always fit: U+4E00 becomes E4 B8 80.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

const Utils& utils() {
  static const Utils instance;
  return instance;
}

}  // namespace app::common
