#include "common/buf/copy.h"

#include "common/pool/buffer_pool.h"

namespace zentra::common::buf {

namespace {

using net::Conn;

// The layer below `c` when `c` may be skipped in the asked direction.
template <class Replaceable, bool (Replaceable::*kAsk)() const>
Conn* Below(Conn* c) {
  auto* r = dynamic_cast<Replaceable*>(c);
  if (r == nullptr || !(r->*kAsk)()) return nullptr;
  auto* w = dynamic_cast<net::Wrapper*>(c);
  return w != nullptr ? dynamic_cast<Conn*>(w->Upstream()) : nullptr;
}

Conn* InnermostWriter(Conn* w) {
  while (Conn* below = Below<net::ReplaceableWriter, &net::ReplaceableWriter::WriterReplaceable>(w)) w = below;
  return w;
}

struct Reader {
  Conn* conn;
  bool recheck;  // may become skippable: look again after every chunk
};

// Writes the read layers' held bytes to `dst` and goes down to the deepest
// layer that gives the same bytes.
net::Task<Result<Reader>> Settle(Conn& dst, Conn* r, std::int64_t& total) {
  for (;;) {
    if (auto* cached = dynamic_cast<net::CachedReader*>(r)) {
      for (auto held = cached->ReadCached(); !held.empty(); held = cached->ReadCached()) {
        auto n = co_await dst.Write(held);
        if (!n) co_return Fail(n.error());
        total += static_cast<std::int64_t>(held.size());
      }
    }
    if (Conn* below = Below<net::ReplaceableReader, &net::ReplaceableReader::ReaderReplaceable>(r)) {
      r = below;
      continue;
    }
    auto* rr = dynamic_cast<net::ReplaceableReader*>(r);
    co_return Reader{r, rr != nullptr && rr->ReaderPossiblyReplaceable()};
  }
}

}  // namespace

net::Task<Result<std::int64_t>> Copy(net::Conn& dst, net::Conn& src) {
  std::int64_t total = 0;
  Conn* w = InnermostWriter(&dst);
  auto r = co_await Settle(*w, &src, total);
  if (!r) co_return Fail(r.error());
  pool::PooledBuffer block(kCopyBufferSize);
  const std::span<std::byte> chunk(block.data(), block.size());
  for (;;) {
    auto n = co_await r->conn->Read(chunk);
    if (!n) {
      if (n.error().Is(net::ErrEof)) co_return total;
      co_return Fail(n.error());
    }
    auto wrote = co_await w->Write(chunk.first(*n));
    if (!wrote) co_return Fail(wrote.error());
    total += static_cast<std::int64_t>(*n);
    if (r->recheck) {
      r = co_await Settle(*w, r->conn, total);
      if (!r) co_return Fail(r.error());
    }
  }
}

}  // namespace zentra::common::buf
