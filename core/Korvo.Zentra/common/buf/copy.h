#pragma once
// The stream copy routine every relay runs.

#include <cstdint>

#include "common/net/conn.h"

namespace zentra::common::buf {

/// Copies `src` to `dst` until `src` ends (success) or a read or write fails
/// (that failure). Held bytes of the read layers (`CachedReader`) go out first;
/// layers that declare themselves replaceable are skipped on either side, and a
/// layer that may become replaceable is re-examined after every chunk. One
/// pooled block serves the whole copy: nothing is allocated per chunk. Returns
/// the number of bytes written.
net::Task<Result<std::int64_t>> Copy(net::Conn& dst, net::Conn& src);

/// Bytes of the block a copy reads into.
inline constexpr std::size_t kCopyBufferSize = 65536;

}  // namespace zentra::common::buf
