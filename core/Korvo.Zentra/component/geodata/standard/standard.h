#pragma once
// The "standard" loader: decodes the whole file (or the bytes given) and
// takes the first entry whose code matches ignoring case.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "component/geodata/router/loader_implementation.h"

namespace zentra::component::geodata::standard {

/// The largest geodata file read whole.
inline constexpr std::size_t kMaxGeodataFile = 512u << 20;

/// The contents of a regular file beneath the home directory or SAFE_PATHS.
Result<std::string> ReadFile(const std::string& path);
/// `ReadFile` of the home directory joined with `name`.
Result<std::string> ReadAsset(const std::string& name);

/// The entry of a decoded list whose code equals `code` ignoring case.
Result<router::CIDRList> FindIP(std::string_view bytes, std::string_view code);
Result<router::DomainList> FindSite(std::string_view bytes, std::string_view code);

router::LoaderImplementationPtr New();

}  // namespace zentra::component::geodata::standard
