#include "common/buf/conn.h"

namespace zentra::common::buf {

Task<Result<void>> ExtendedConn::ReadBuffer(Buffer& b) {
  if (b.FreeLen() == 0) co_return Fail(ErrShortBuffer);
  auto n = co_await Read(b.FreeBytes());
  if (!n) co_return Fail(n.error());
  b.Extend(*n);
  co_return Result<void>{};
}

Task<Result<void>> ExtendedConn::WriteBuffer(Buffer b) {
  auto n = co_await Write(b.Bytes());
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

namespace {

// Lends the buffer operations to a plain stream connection. It adds nothing a
// copy routine needs to see, so both directions may skip it.
class ExtendedAdapter final : public ConnWrapper, public net::ReplaceableReader, public net::ReplaceableWriter {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

}  // namespace

ExtendedConnPtr NewExtendedConn(net::ConnPtr c) {
  if (auto* ext = net::CapabilityCast<ExtendedConn>(c.get())) {
    c.release();
    return ExtendedConnPtr(ext);
  }
  return std::make_unique<ExtendedAdapter>(std::move(c));
}

}  // namespace zentra::common::buf
