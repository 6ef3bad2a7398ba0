#pragma once
// The processor levels this build targets; the updater picks its download
// by the x86-64 level.

#include <string_view>

namespace zentra::constant::features {

inline constexpr std::string_view ArmLevel = "";
inline constexpr std::string_view MipsLevel = "";
inline constexpr std::string_view X8664Level = "v1";

}  // namespace zentra::constant::features
