#pragma once
// Handshake signatures by TLS signature scheme, on OpenSSL keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/errors/error.h"

namespace zentra::component::tls::core {

/// Whether `sig` is `key`'s signature of `data` under `scheme`.
bool VerifySignature(EVP_PKEY* key, std::uint16_t scheme, std::string_view data, std::string_view sig);
/// `key`'s signature of `data` under `scheme`.
Result<std::string> Sign(EVP_PKEY* key, std::uint16_t scheme, std::string_view data);
/// The scheme we sign with for `key` among the peer's `offered` ones (empty:
/// any); `tls13` leaves out PKCS#1 v1.5 and SHA-1. 0 when none fits.
std::uint16_t PickScheme(EVP_PKEY* key, const std::vector<std::uint16_t>& offered, bool tls13);

}  // namespace zentra::component::tls::core
