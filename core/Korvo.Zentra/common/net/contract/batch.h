#pragma once
// Batched datagram writes: several datagrams handed to a packet connection at
// once, so that a socket can send them in one system call (and let the kernel
// segment runs of equal datagrams) while each still arrives on its own.

#include <cstddef>
#include <span>

#include "common/net/contract/conn.h"

namespace zentra::common::net {

/// One datagram of a batch: its bytes and where they go. Both must outlive
/// the write.
struct OutDatagram {
  std::span<const std::byte> data;
  const Addr* to = nullptr;
};

/// What a batched write handed to the network.
struct BatchSent {
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
};

/// A packet connection that writes several datagrams in one go.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  /// Sends the datagrams in order, each as `WriteTo` would. A datagram the
  /// network refuses is lost and the others still go; fails only when none
  /// went, with the first refusal.
  virtual Task<Result<BatchSent>> WriteBatch(std::span<const OutDatagram> batch) = 0;
};

/// The batch writer that writing `pc` reaches: `pc` itself, or one below it
/// reached only through layers that may be skipped for writing
/// (`ReplaceableWriter`). Null when there is none.
inline BatchWriter* FindBatchWriter(PacketConn* pc) { return FindWriteCapability<BatchWriter>(pc); }

/// Writes `batch` through `pc`: in one go where a batch writer is reached,
/// else datagram by datagram with `WriteTo`. Same outcome as
/// `BatchWriter::WriteBatch`.
inline Task<Result<BatchSent>> WriteBatch(PacketConn& pc, std::span<const OutDatagram> batch) {
  if (auto* b = FindBatchWriter(&pc)) co_return co_await b->WriteBatch(batch);
  BatchSent sent;
  std::optional<Error> first;
  for (const auto& d : batch) {
    auto w = co_await pc.WriteTo(d.data, *d.to);
    if (w) {
      ++sent.datagrams;
      sent.bytes += *w;
    } else if (!first) {
      first = w.error();
    }
  }
  if (sent.datagrams == 0 && first) co_return Fail(*first);
  co_return sent;
}

}  // namespace zentra::common::net
