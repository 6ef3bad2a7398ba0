/*
 * Reads pass to the wrapped connection's `ReadFrom` and keep only the size; an empty local address
 * is replaced by a placeholder.
 */
#include "common/net/packet_conn.h"

namespace zentra::common::net {

Task<Result<std::size_t>> BindPacketConn::Read(std::span<std::byte> into) {
  auto r = co_await pc_->ReadFrom(into);
  if (!r) co_return Fail(r.error());
  co_return r->size;
}

Addr BindPacketConn::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  if (a.Empty()) return Addr{"udp", "0.0.0.0", 0};
  return a;
}

}  // namespace zentra::common::net
