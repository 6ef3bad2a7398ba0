#pragma once

#include <cstdint>
#include <string_view>

namespace zentra::common::utils {

/// The seeded hash of a text under the process-wide seed (drawn once at
/// start, never zero); values differ from run to run.
std::uint64_t MapHash(std::string_view text);

}  // namespace zentra::common::utils
