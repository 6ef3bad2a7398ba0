#include "common/bytes/copy.h"

#include <cstring>

namespace zentra::common::bytes {

namespace {
// Below the smallest size at which the C library turns to string moves.
constexpr std::size_t kCopyPiece = 2048;
}  // namespace

void Copy(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n > kCopyPiece) {
    std::memcpy(d, s, kCopyPiece);
    d += kCopyPiece;
    s += kCopyPiece;
    n -= kCopyPiece;
  }
  if (n > 0) std::memcpy(d, s, n);
}

}  // namespace zentra::common::bytes
