/*
 * Turns ECH material into TLS settings for both ends of a connection. The client path awaits a
 * configuration list and then lifts the version range to TLS 1.3. The server path takes text
 * through DecodePem, ParseKeyFile and UnmarshalECHKeys, first as PEM and then as the name of a
 * file holding PEM. Both paths finish the steps that can fail before they write to the settings.
 */
#include "component/ech/ech.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "common/base64/base64.h"

namespace zentra::component::ech {

namespace {

// The wire number of TLS 1.3, the lowest version in which ECH can be used.
constexpr std::uint16_t kVersionTLS13 = 0x0304;

const Error ErrInvalidPem{"invalid ECH keys pem"};

// Reads a u16-length-prefixed field off the front of `data`.
bool TakeVector(std::string_view& data, std::string& out) {
  if (data.size() < 2) return false;
  // The bytes 01 02 give 258. The casts matter because char may be signed, and a byte such as 0xff
  // would otherwise widen to a negative number.
  const std::size_t n = (static_cast<std::uint8_t>(data[0]) << 8) | static_cast<std::uint8_t>(data[1]);
  if (data.size() - 2 < n) return false;
  out.assign(data.substr(2, n));
  data.remove_prefix(2 + n);
  return true;
}

// The type and bytes are owned, but rest is a view into the text given to DecodePem and is valid
// only as long as that text.
struct PemBlock {
  std::string type;
  std::string bytes;
  std::string_view rest;
};

// The first PEM block of `text` (lines before it are skipped) and what
// follows its end line.
std::optional<PemBlock> DecodePem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  // A candidate that turns out malformed is not an error: the search resumes one character further
  // on, so a later good block can still be found.
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view s = text.substr(at + kBegin.size());
    const std::size_t line_end = s.find('\n');
    std::string_view first = s.substr(0, line_end);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (!first.ends_with(kDashes) || line_end == std::string_view::npos) continue;
    PemBlock block{std::string(first.substr(0, first.size() - kDashes.size())), "", {}};
    s.remove_prefix(line_end + 1);
    const std::string end_line = "-----END " + block.type + "-----";
    // With an empty body the end line follows the begin line directly, so there is no separate
    // newline to search for.
    const std::size_t end = s.starts_with(end_line) ? 0 : s.find("\n" + end_line);
    if (end == std::string_view::npos) continue;
    std::string body;
    for (char c : s.substr(0, end))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    auto bytes = common::base64::Decode(body, common::base64::Encoding::Std);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    std::string_view rest = s.substr(end + (end == 0 ? 0 : 1) + end_line.size());
    // Just one line break is taken. Anything beyond it, even a blank line, stays in rest and makes
    // ParseKeyFile refuse the text.
    if (rest.starts_with("\r\n"))
      rest.remove_prefix(2);
    else if (rest.starts_with("\n"))
      rest.remove_prefix(1);
    block.rest = rest;
    return block;
  }
  return std::nullopt;
}

// One "ECH KEYS" PEM block and nothing after it, as server keys.
Result<std::vector<tls::ECHServerKey>> ParseKeyFile(std::string_view text) {
  auto block = DecodePem(text);
  if (!block || block->type != "ECH KEYS" || !block->rest.empty()) return Fail(ErrInvalidPem);
  auto keys = UnmarshalECHKeys(block->bytes);
  if (!keys) return Fail(Errorf("parse ECH keys: {}", keys.error()));
  return keys;
}

}  // namespace

Task<Result<void>> Config::ClientHandle(context::Context ctx, tls::Config& settings) const {
  auto list = co_await GetEncryptedClientHelloConfigList(std::move(ctx), settings.server_name);
  if (!list) co_return Fail(Errorf("resolve ECH config error: {}", list.error()));
  settings.encrypted_client_hello_config_list = std::move(*list);
  // Zero means unset and is left alone. A range of 0x0301 to 0x0303 becomes 0x0304 for both ends.
  if (settings.min_version != 0 && settings.min_version < kVersionTLS13) settings.min_version = kVersionTLS13;
  if (settings.max_version != 0 && settings.max_version < kVersionTLS13) settings.max_version = kVersionTLS13;
  co_return Result<void>{};
}

// The pointer is taken by value so that this frame keeps the Config alive while its member
// coroutine is suspended.
Task<Result<void>> ClientHandle(ConfigPtr config, context::Context ctx, tls::Config& settings) {
  if (config == nullptr) co_return Result<void>{};
  co_return co_await config->ClientHandle(std::move(ctx), settings);
}

Result<std::vector<tls::ECHServerKey>> UnmarshalECHKeys(std::string_view data) {
  std::vector<tls::ECHServerKey> keys;
  // Each pass removes at least the two length prefixes or returns, so the loop ends. The bytes 00
  // 01 k 00 01 c make one entry.
  while (!data.empty()) {
    tls::ECHServerKey key;
    if (!TakeVector(data, key.private_key)) return Fail(Error("error parsing private key"));
    if (!TakeVector(data, key.config)) return Fail(Error("error parsing config"));
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return Fail(Error("empty ECH keys"));
  return keys;
}

Result<void> LoadECHKey(std::string_view key, tls::Config& settings, const constant::Path& path) {
  if (key.empty()) return {};
  auto parsed = ParseKeyFile(key);
  if (parsed) {
    settings.encrypted_client_hello_keys = std::move(*parsed);
    return {};
  }
  const std::string file = path.Resolve(key);
  auto loaded = [&]() -> Result<std::vector<tls::ECHServerKey>> {
    // The check comes before the open, so a refused path is never read.
    if (!path.IsSafePath(file)) return Fail(path.ErrNotSafePath(file));
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(Errorf("open {}: no such file or directory", file));
    std::ostringstream content;
    content << in.rdbuf();
    return ParseKeyFile(content.str());
  }();
  if (!loaded)
    return Fail(Errorf("parse ECH keys failed, maybe format error:{}, or path error: {}", parsed.error().Text(),
                       loaded.error().Text()));
  settings.encrypted_client_hello_keys = std::move(*loaded);
  return {};
}

}  // namespace zentra::component::ech
