#pragma once
// Base64 of RFC 4648 in its four forms: standard or URL-safe alphabet, padded
// or not. Decoding is strict: a byte outside the alphabet, a wrong padding or
// a dangling bit group fails with "illegal base64 data at input byte N".

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::common::base64 {

enum class Encoding { Std, URL, RawStd, RawURL };

std::string Encode(std::string_view data, Encoding enc);
Result<std::string> Decode(std::string_view text, Encoding enc);

}  // namespace zentra::common::base64
