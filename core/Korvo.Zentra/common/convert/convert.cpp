/*
 * Unwraps profile text that may be plain, base64, hexadecimal or AES-encrypted, and makes up
 * browser-like user agents and host names. DecryptConfig passes YAML through, then tries
 * DecodeAESBase64 and plain base64 in turn, keeping a result only when IsValidConfig accepts it;
 * otherwise the input comes back unchanged. Those checks look for marker text and outer brackets
 * and do not parse. The random choices draw on one generator per thread.
 */
#include "common/convert/convert.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>

#include <openssl/evp.h>

#include "common/base64/base64.h"
#include "common/convert/profile_cipher.h"
#include "common/utils/hex.h"

namespace zentra::common::convert {
namespace {

using detail::kProfileCipher;

// Markers match as substrings, so "port:" also hits "socks-port:" and "mixed-port:".
constexpr std::array<std::string_view, 5> kYAMLMarkers{"proxies:", "proxy-groups:", "rules:", "mixed-port:", "port:"};
constexpr std::array<std::string_view, 8> kConfigMarkers{"proxies:",    "proxy-groups:", "rules:",     "mixed-port:",
                                                         "port:",       "socks-port:",   "allow-lan:", "mode:"};

std::string Clean(std::string_view data) {
  std::string s;
  s.reserve(data.size());
  for (char c : data)
    if (c != '\n' && c != '\r' && c != ' ') s += c;
  return s;
}

// The first variant that decodes wins, so this order decides which reading is used.
constexpr std::array<base64::Encoding, 4> kOrder{base64::Encoding::Std, base64::Encoding::URL, base64::Encoding::RawStd,
                                                 base64::Encoding::RawURL};

// One generator per thread, so drawing numbers needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

template <class T>
const T& Pick(const std::vector<T>& list) {
  // The list must not be empty, or size() - 1 would wrap round to the largest index.
  std::uniform_int_distribution<std::size_t> d(0, list.size() - 1);
  return list[d(Rng())];
}

}  // namespace

bool IsYAMLConfig(std::string_view data) {
  if (data.size() <= 9) return false;
  // A marker counts only when it lies wholly within the first 100 bytes.
  std::string_view head = data.substr(0, 100);
  return std::any_of(kYAMLMarkers.begin(), kYAMLMarkers.end(),
                     [&](std::string_view m) { return head.find(m) != std::string_view::npos; });
}

bool IsValidConfig(std::string_view data) {
  if (data.empty()) return false;
  for (auto m : kConfigMarkers)
    if (data.find(m) != std::string_view::npos) return true;
  return (data.front() == '{' && data.back() == '}') || (data.front() == '[' && data.back() == ']');
}

std::string DecodeBase64(std::string_view data) {
  std::string s = Clean(data);
  // An empty decoding counts as a miss here, and when every variant misses the caller gets the
  // original text back, line breaks included.
  for (auto e : kOrder)
    if (auto d = base64::Decode(s, e); d && !d->empty()) return std::move(*d);
  return std::string(data);
}

Result<std::string> TryDecodeBase64(std::string_view data) {
  std::string s = Clean(data);
  Result<std::string> last = Fail(Error("illegal base64 data"));
  for (auto e : kOrder) {
    // Unlike DecodeBase64, an empty decoding is a success here; when all variants fail, the last
    // one's error is reported.
    last = base64::Decode(s, e);
    if (last) return last;
  }
  return last;
}

Result<std::string> AesDecryptCBC(std::string_view data, std::string_view key, std::string_view iv) {
  if (key.size() != 16) return Fail(Error(fmt::format("crypto/aes: invalid key size {}", key.size())));
  if (iv.size() != 16) return Fail(Error(fmt::format("crypto/aes: invalid key size {}", iv.size())));
  if (data.size() % 16 != 0) return Fail(Error(fmt::format("crypto/aes: invalid key size {}", data.size())));
  // Besides skipping needless work, this keeps out.back() below valid, which needs at least one
  // byte.
  if (data.empty()) return std::string();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    return Fail(Error("crypto/aes: cipher set-up failed"));
  // Padding is removed below by the profile rule, not by the cipher.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size(), '\0');
  int n = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1)
    return Fail(Error("crypto/aes: decryption failed"));
  // The last byte gives the number of bytes to cut, and the other padding bytes are not compared.
  // A 16-byte result ending in 05 keeps 11 bytes; one ending in 0x20 keeps all 16, since 32
  // exceeds its length.
  const std::size_t pad = static_cast<unsigned char>(out.back());
  if (pad <= out.size()) out.erase(out.size() - pad);  // only ever shortens
  return out;
}

namespace {

// The decrypted profile inside one unwrapping, or none when it does not decrypt.
std::optional<std::string> OpenWrapped(const std::string& wrapped) {
  auto plain = AesDecryptCBC(wrapped, kProfileCipher.Key(), kProfileCipher.IV());
  if (!plain) return std::nullopt;
  // When nothing decodes, DecodeBase64 hands back its input, so inner is then the plaintext
  // itself. A decoding of nine bytes or fewer is dropped in favour of the plaintext.
  std::string inner = DecodeBase64(*plain);
  if (inner.size() > 9) return inner;
  return std::move(*plain);
}

}  // namespace

std::string DecodeAESBase64(std::string_view data) {
  // Hexadecimal digits are base64 too: a hex text that also decodes as base64
  // to whole blocks decrypts to noise, so the hex reading is tried as well
  // and wins when only it gives a configuration.
  auto b64 = TryDecodeBase64(data);
  auto hex = common::utils::DecodeHex(data);
  std::string first = b64 ? *b64 : hex ? *hex : std::string(data);
  std::optional<std::string> opened = OpenWrapped(first);
  // For example, 64 hex digits also read as base64 for 48 bytes, three whole blocks, and so
  // decrypt without an error. The hex reading replaces that result only if it yields a
  // configuration.
  if (b64 && hex && !(opened && IsValidConfig(*opened))) {
    if (auto h = OpenWrapped(*hex); h && IsValidConfig(*h)) return std::move(*h);
  }
  // Without a decryption the decoded bytes are returned, not the input, so plain base64 of a
  // configuration can come out readable from here too.
  return opened ? std::move(*opened) : first;
}

std::string DecryptConfig(std::string_view data) {
  if (data.empty() || IsYAMLConfig(data)) return std::string(data);
  std::string a = DecodeAESBase64(data);
  if (IsValidConfig(a)) return a;
  // Needed for plain base64 whose decoded length is a multiple of 16: the step above decrypts it
  // to noise instead of returning it as decoded.
  std::string b = DecodeBase64(data);
  if (IsValidConfig(b) && b != data) return b;
  return std::string(data);
}

const std::vector<std::string>& HostSuffixes() {
  static const std::vector<std::string> list{
      "-cdn.azureedge.net",   ".cloudfront.net",        ".akamaized.net",    ".fastly.net",
      ".edgekey.net",         ".cdn.cloudflare.net",    ".b-cdn.net",        ".azurewebsites.net",
      ".herokuapp.com",       ".appspot.com",           ".vercel.app",       ".netlify.app",
      ".pages.dev",           ".workers.dev",           ".github.io",        ".firebaseapp.com",
      ".s3.amazonaws.com",    ".blob.core.windows.net", ".edgesuite.net",    ".cdn77.org",
  };
  return list;
}

const std::vector<std::string>& UserAgents() {
  // Chromium-based browsers on five platforms, about 50 versions each,
  // after the one that leads the list.
  static const std::vector<std::string> list = [] {
    constexpr std::array<std::string_view, 5> platforms{
        "Windows NT 10.0; Win64; x64", "Windows NT 6.1; WOW64", "Macintosh; Intel Mac OS X 10_13_6",
        "X11; Linux x86_64", "Linux; Android 8.0.0; SM-G930F"};
    std::vector<std::string> out;
    out.reserve(250);
    out.emplace_back(
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
        "Safari/537.36");
    for (std::size_t p = 0; p < platforms.size(); ++p) {
      // The cap of 250 includes the leading entry, so the first four platforms get all 50 versions
      // and the last stops at 69.
      for (int v = 21; v <= 70 && out.size() < 250; ++v) {
        // Builds rise with the version, from 1180 at 21 to 3336 at 70.
        int build = 1180 + (v - 21) * 44;
        bool mobile = p == 4;
        out.push_back(fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.{}.{} {}Safari/537.36",
                                  platforms[p], v, build, (v * 7) % 180, mobile ? "Mobile " : ""));
      }
    }
    return out;
  }();
  return list;
}

std::string RandHost() {
  std::string t;
  // Sixteen bytes encode to 22 characters, but dropping '-' and '_' may leave fewer than the 8
  // that the substr calls below rely on, so a short result is drawn again.
  while (t.size() < 8) {
    std::array<char, 16> id;
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : id) b = static_cast<char>(byte(Rng()));
    id[6] = static_cast<char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string enc = base64::Encode(std::string_view(id.data(), id.size()), base64::Encoding::RawURL);
    t.clear();
    for (char c : enc) {
      if (c == '-' || c == '_') continue;
      t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // With t as "abcdefghijklmnopqrstuv" this gives "abc---gh-opqrstuv" and then a random suffix.
  return t.substr(0, 3) + "---" + t.substr(6, 2) + "-" + t.substr(t.size() - 8) + Pick(HostSuffixes());
}

void SetUserAgent(Header& header) {
  auto it = header.find("User-Agent");
  // A non-empty first value is kept; a missing header, an empty list or an empty first value is
  // replaced.
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {Pick(UserAgents())};
}

}  // namespace zentra::common::convert
