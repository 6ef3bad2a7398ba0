#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.h"

namespace zentra::common::utils {

/// A configuration value as a list of texts: a list gives one text per
/// element (in the default value format), a text a one-element list; any
/// other value fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value);

/// A value in the default format of the engine's messages: texts as they
/// are, lists as "[a b]", maps as "map[k:v]", null as "<nil>".
std::string DefaultValueText(const nlohmann::json& value);

}  // namespace zentra::common::utils
