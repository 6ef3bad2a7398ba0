#pragma once
// The frame reader of the session kinds (smux, yamux): one carrier read
// brings in many frames, so a frame header and its payload cost no read of
// their own each.

#include <span>
#include <vector>

#include "common/net/conn.h"

namespace zentra::transport::smux {

class ReadAhead {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  /// Fills all of `into` from `c`: the end of the stream before the first
  /// byte is `ErrEof`, after it `ErrUnexpectedEOF` (as `ReadFull`).
  common::net::Task<Result<void>> ReadFull(common::net::Conn& c, std::span<std::byte> into);

 private:
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

}  // namespace zentra::transport::smux
