#pragma once
// Reading an exact number of bytes from a stream connection.

#include <span>

#include "common/net/contract/conn.h"

namespace zentra::common::net {

/// Fills all of `into`. The end of stream before the first byte is `ErrEof`,
/// after it `ErrUnexpectedEOF`; other errors pass as they are.
Task<Result<void>> ReadFull(Conn& c, std::span<std::byte> into);

}  // namespace zentra::common::net
