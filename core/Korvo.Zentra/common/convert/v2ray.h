#pragma once
// Share-link subscriptions: a body of ss://, ssr://, vmess://, vless://,
// trojan://, hysteria(2)://, tuic://, anytls://, http(s):// and socks links,
// one per line and usually base64 as a whole, turned into proxy entries (the
// option maps a "proxies" entry would give).

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "common/value/value.h"

namespace zentra::common::convert {

/// The entries in line order; links that cannot be read are dropped. Fails
/// with "convert v2ray subscribe error: format invalid" when none is left.
Result<std::vector<value::Map>> ConvertsV2Ray(std::string_view body);

/// Names already given within one conversion, with how often each repeated.
using NameRegistry = std::unordered_map<std::string, int>;

/// The name itself the first time, then "name-01", "name-02", ...
std::string UniqueName(NameRegistry& names, const std::string& name);

/// Base64 of one link body, without any cleaning: standard padded first when
/// the length allows, then unpadded standard, padded and unpadded URL-safe,
/// and last the text padded with "=" to a multiple of four.
Result<std::string> TryDecodeBase64Link(std::string_view text);

}  // namespace zentra::common::convert
