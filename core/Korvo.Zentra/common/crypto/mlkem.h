#pragma once
// ML-KEM-768 (FIPS 203) on OpenSSL's SHA-3 and SHAKE, and the pre-standard
// Kyber768 (round 3) that the first hybrid TLS groups used. Keys and
// ciphertexts are byte strings in their standard encodings.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace zentra::common::crypto {

inline constexpr std::size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;

/// Which of the two schemes: they share the lattice arithmetic and differ in
/// their hashing around it.
enum class KemVariant { kMlKem, kKyberRound3 };

struct KemKeyPair {
  std::string encapsulation_key;  // 1184 bytes
  std::string decapsulation_key;  // 2400 bytes
};

struct KemEncapsulation {
  std::string ciphertext;     // 1088 bytes
  std::string shared_secret;  // 32 bytes
};

/// The key pair for seeds `d` and `z` (32 bytes each). Kyber uses `d` as its
/// key-generation seed the same way, without the domain byte.
KemKeyPair MlKem768KeyGen(std::string_view d, std::string_view z, KemVariant v = KemVariant::kMlKem);
/// A key pair from fresh randomness.
KemKeyPair MlKem768GenerateKey(KemVariant v = KemVariant::kMlKem);
/// Encapsulates with message seed `m` (32 bytes); fails when the key is not
/// 1184 bytes or holds a coefficient that is not reduced.
Result<KemEncapsulation> MlKem768Encaps(std::string_view ek, std::string_view m, KemVariant v = KemVariant::kMlKem);
/// Encapsulates with fresh randomness.
Result<KemEncapsulation> MlKem768Encapsulate(std::string_view ek, KemVariant v = KemVariant::kMlKem);
/// The shared secret of `ct`; a changed ciphertext gives the implicit
/// rejection secret, not an error. Fails only on wrong sizes.
Result<std::string> MlKem768Decaps(std::string_view dk, std::string_view ct, KemVariant v = KemVariant::kMlKem);

}  // namespace zentra::common::crypto
