#pragma once
// The engine-wide default test URL: what groups without a "url" test against
// and what delay tests use when the app names none. The set-up action replaces
// it before it parses a configuration.

#include <string>
#include <string_view>

namespace zentra::constant {

/// The built-in default: an endpoint answering 204 with an empty body.
inline constexpr std::string_view kBuiltinTestURL = "https://www.gstatic.com/generate_204";

std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace zentra::constant
