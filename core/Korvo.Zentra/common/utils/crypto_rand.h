#pragma once
// Bytes from the cryptographic random source, for salts, IVs and nonces.

#include <cstdint>
#include <span>

#include "common/errors/error.h"

namespace zentra::common::utils {

/// Fills `out` from the system's cryptographic random source.
Result<void> CryptoRandom(std::span<std::uint8_t> out);

}  // namespace zentra::common::utils
