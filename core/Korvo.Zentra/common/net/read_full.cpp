#include "common/net/read_full.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::common::net {

Task<Result<void>> ReadFull(Conn& c, std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = co_await c.Read(into.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrEof)) co_return Fail(ErrUnexpectedEOF);
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace zentra::common::net
