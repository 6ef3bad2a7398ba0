/*
 * Fills a buffer through RAND_bytes, whose length is an int, so larger spans go in chunks of at
 * most INT_MAX; an empty span succeeds at once.
 */
#include "common/utils/crypto_rand.h"

#include <climits>

#include <openssl/rand.h>

namespace zentra::common::utils {

Result<void> CryptoRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
    if (RAND_bytes(out.data(), n) != 1) return Fail(Error("crypto/rand: random source failed"));
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zentra::common::utils
