#pragma once
// Shared pieces of the configuration methods.

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "constant/test_url.h"

namespace core {

/// The delay-test URL until a set-up names one.
inline constexpr std::string_view kDefaultTestUrl = zentra::constant::kBuiltinTestURL;

/// The whole file, opened beneath the home directory or SAFE_PATHS (an
/// absolute path, a regular file, at most 64 MiB), deciphered; "stat
/// <path>: ..." when it is not there.
zentra::Result<std::string> ReadConfigFile(const std::string& path);

/// The engine's default test URL, as the last set-up gave it.
std::string DefaultTestUrl();

}  // namespace core
