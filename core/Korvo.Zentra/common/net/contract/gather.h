#pragma once
// Gathered writes: several pieces written as one write, so that a layer which
// frames or seals what it is given need not first copy the pieces together.

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "common/net/contract/conn.h"

namespace zentra::common::net {

/// Writes several pieces as one write of all their bytes in order, so that a
/// layer which frames or seals what it is given need not first copy the
/// pieces together.
class GatherWriter {
 public:
  virtual ~GatherWriter() = default;
  /// As `Conn::Write` of the pieces' bytes one after another; returns their
  /// total size.
  virtual Task<Result<std::size_t>> WriteGather(std::span<const std::span<const std::byte>> pieces) = 0;
};

/// The gather writer that writing `c` reaches: `c` itself, or one below it
/// reached only through layers that may be skipped for writing
/// (`ReplaceableWriter`). Null when there is none.
inline GatherWriter* FindGatherWriter(Conn* c) { return FindWriteCapability<GatherWriter>(c); }

/// The bytes of all the pieces.
inline std::size_t GatherSize(std::span<const std::span<const std::byte>> pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

/// A place in a list of pieces (a gathered write); `Take` appends the next
/// `n` bytes, as parts of the pieces, to `out`.
struct PieceCursor {
  std::span<const std::span<const std::byte>> pieces;
  std::size_t at = 0, in = 0;
  void Take(std::size_t n, std::vector<std::span<const std::byte>>& out) {
    while (n > 0) {
      while (in == pieces[at].size()) {
        ++at;
        in = 0;
      }
      const std::size_t k = std::min(n, pieces[at].size() - in);
      out.push_back(pieces[at].subspan(in, k));
      in += k;
      n -= k;
    }
  }
};

/// Writes the pieces to `c`: in one gather write where `c` offers one, else
/// one write per non-empty piece.
inline Task<Result<std::size_t>> WriteGather(Conn& c, std::span<const std::span<const std::byte>> pieces) {
  if (auto* g = FindGatherWriter(&c)) co_return co_await g->WriteGather(pieces);
  std::size_t total = 0;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    auto w = co_await c.Write(p);
    if (!w) co_return Fail(w.error());
    total += p.size();
  }
  co_return total;
}

}  // namespace zentra::common::net
