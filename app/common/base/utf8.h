#pragma once

// Text that comes from outside the app (HTTP headers, panel replies,
// subscription contents, engine replies) is made well-formed UTF-8 where it
// enters, so that every later writer (the JSON of the stored settings among
// them), view and look-up sees the same text and none of them fails on it.

#include <string>
#include <string_view>

namespace app::common {

/// Whether `bytes` is well-formed UTF-8: no stray continuation bytes, no
/// truncated or overlong sequences, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

/// `bytes` as well-formed UTF-8: well-formed text comes back unchanged; each
/// ill-formed part (the longest prefix of a sequence that could still have
/// been well-formed, or one byte) becomes U+FFFD.
std::string validUtf8(std::string_view bytes);

/// A name from outside that may come in a legacy Chinese encoding (servers
/// often send file names in GBK): well-formed UTF-8 as it is; else the bytes
/// read as GB18030 (which holds GBK) when they read without a fault; else
/// `validUtf8` of them.
std::string validUtf8OrGb18030(std::string_view bytes);

}  // namespace app::common
