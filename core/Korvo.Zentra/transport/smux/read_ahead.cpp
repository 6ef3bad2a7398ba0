#include "transport/smux/read_ahead.h"

#include <algorithm>

#include "common/bytes/copy.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::smux {

common::net::Task<Result<void>> ReadAhead::ReadFull(common::net::Conn& c, std::span<std::byte> into) {
  namespace net = common::net;
  std::size_t got = 0;
  while (got < into.size()) {
    if (pos_ == end_) {
      if (buf_.empty()) buf_.resize(kSize);
      auto n = co_await c.Read(buf_);
      if (!n) {
        if (n.error().Is(net::ErrEof) && got > 0) co_return Fail(net::ErrUnexpectedEOF);
        co_return Fail(n.error());
      }
      pos_ = 0;
      end_ = *n;
      continue;
    }
    const std::size_t take = std::min(into.size() - got, end_ - pos_);
    common::bytes::Copy(into.data() + got, buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  co_return Result<void>{};
}

}  // namespace zentra::transport::smux
