/*
 * Widens raw bytes to integers, either one chunk at a time or through an input that forwards to a
 * sink until closed.
 */
#include "app/common/converter.h"

namespace app::common {

std::vector<int> Uint8ListToListIntConverter::convert(QByteArrayView chunk) const {
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(chunk.size()));
  // Plain char may be signed; the cast keeps 0xff at 255 instead of -1.
  for (char c : chunk) out.push_back(static_cast<unsigned char>(c));
  return out;
}

void Uint8ListToListIntConverter::Input::add(QByteArrayView chunk) {
  if (closed_ || !out_.add) return;
  out_.add(uint8ListToListIntConverter().convert(chunk));
}

void Uint8ListToListIntConverter::Input::close() {
  if (closed_) return;
  // Set before the callback, so a nested close returns early.
  closed_ = true;
  if (out_.close) out_.close();
}

const Uint8ListToListIntConverter& uint8ListToListIntConverter() {
  static const Uint8ListToListIntConverter instance;
  return instance;
}

}  // namespace app::common
