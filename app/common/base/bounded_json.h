#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace app::common {

/// The deepest nesting of arrays and objects the app reads, far above any real document.
inline constexpr std::size_t kJsonDepthBound = 256;

/// Parses JSON that comes from outside the app's memory (replies, files, the
/// engine, scripts). The parse runs without recursion and stops as soon as the
/// nesting passes `depthBound`, so no deep tree is ever built; everything the
/// app later does with the value (copies, texts, comparisons) stays shallow.
/// Ill-formed UTF-8 reads as U+FFFD, so every text of the value is
/// well-formed and writes back as JSON.
/// On failure the value is discarded and `error`, when given, says why.
nlohmann::json parseJson(std::string_view text, std::string* error = nullptr,
                         std::size_t depthBound = kJsonDepthBound);
nlohmann::ordered_json parseOrderedJson(std::string_view text, std::string* error = nullptr,
                                        std::size_t depthBound = kJsonDepthBound);

}  // namespace app::common
