#pragma once
// JSON from a literal text, for tests that compare records with the JSON they expect.

#include <nlohmann/json.hpp>

namespace app::testing {

inline nlohmann::ordered_json J(const char* text) { return nlohmann::ordered_json::parse(text); }

}  // namespace app::testing
