#pragma once
// One AES encryption round (SubBytes, ShiftRows, MixColumns, then the round
// key XORed in), as AES-NI's aesenc computes it: the building block of the
// AEGIS ciphers. AES-NI where the processor has it, a portable form
// elsewhere.

#include <array>
#include <cstdint>

namespace zentra::common::crypto {

using Block16 = std::array<std::uint8_t, 16>;

/// AESRound(in, rk) with the fastest form this processor offers.
Block16 AesRound(const Block16& in, const Block16& rk);
/// The portable form (tests compare the two).
Block16 AesRoundPortable(const Block16& in, const Block16& rk);
/// Whether `AesRound` uses AES-NI here.
bool AesRoundHasHardware();

}  // namespace zentra::common::crypto
