#pragma once
// Copying large byte runs between buffers whose addresses differ in
// alignment. The C library copies big runs with string-move instructions,
// which on some processors run twenty times slower when the two addresses are
// not equally aligned (a frame payload after an 8-byte header, say); copying
// in pieces below that size keeps to the vector loop on every processor.

#include <cstddef>

namespace zentra::common::bytes {

/// memcpy for `n` bytes that do not overlap.
void Copy(void* dst, const void* src, std::size_t n);

}  // namespace zentra::common::bytes
