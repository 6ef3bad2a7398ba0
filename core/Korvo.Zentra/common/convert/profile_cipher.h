#pragma once
// The key and IV of enciphered profiles: part of the file format shared with
// the tool that enciphers them, so they are fixed. Each is 16 ASCII bytes made
// of two halves. Never log them.

#include <string>
#include <string_view>

namespace zentra::common::convert::detail {

struct ProfileCipher {
  std::string_view keyHigh, keyLow, ivHigh, ivLow;
  std::string Key() const { return std::string(keyHigh) + std::string(keyLow); }
  std::string IV() const { return std::string(ivHigh) + std::string(ivLow); }
};

inline constexpr ProfileCipher kProfileCipher{"Kv7tQm2R", "zX4pLw9N", "Hs3Fd8Jc", "Yb6Ue1Ta"};

}  // namespace zentra::common::convert::detail
