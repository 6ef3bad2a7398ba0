#pragma once
// Unwrapping of delivered profiles (base64, or AES-128-CBC wrapped in base64
// or hexadecimal), the lenient base64 readers, and two helpers that make
// traffic look ordinary: a random host name and a browser user agent.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace zentra::common::convert {

/// Returns the profile inside `data`: plain YAML as is, else the AES or
/// base64 unwrapping that looks like a configuration, else `data`. Never fails.
std::string DecryptConfig(std::string_view data);

/// Decrypts a base64- or hex-wrapped AES-128-CBC profile with the built-in
/// key; on failure returns the unwrapped bytes.
std::string DecodeAESBase64(std::string_view data);

/// AES-128-CBC decryption with the lenient padding rule of profiles.
Result<std::string> AesDecryptCBC(std::string_view data, std::string_view key, std::string_view iv);

bool IsYAMLConfig(std::string_view data);
bool IsValidConfig(std::string_view data);

/// Line breaks and spaces removed, then the standard, URL-safe, unpadded
/// standard and unpadded URL-safe alphabets; the first non-empty decoding,
/// else the input.
std::string DecodeBase64(std::string_view data);
/// The same cleaning and order; the first decoding that succeeds (even an
/// empty one), else the error.
Result<std::string> TryDecodeBase64(std::string_view data);

/// A random host name: "abc---de-fghijklm" plus a hosting suffix.
std::string RandHost();

/// HTTP header set: canonical name to values.
using Header = std::map<std::string, std::vector<std::string>>;
/// Sets "User-Agent" to a random browser text unless one is set.
void SetUserAgent(Header& header);

/// The tables behind RandHost and SetUserAgent.
const std::vector<std::string>& HostSuffixes();
const std::vector<std::string>& UserAgents();

}  // namespace zentra::common::convert
