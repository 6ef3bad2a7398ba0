#pragma once

#include <string_view>

namespace zentra::constant {

/// The engine's own name: the process of the connections it opens itself.
inline constexpr std::string_view EngineName = "halvex";
inline constexpr std::string_view EngineVersion = "1.10.0";

}  // namespace zentra::constant
