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
class ExtendedAdapter final : public ExtendedConn,
                              public net::Wrapper,
                              public net::ReplaceableReader,
                              public net::ReplaceableWriter {
 public:
  explicit ExtendedAdapter(net::ConnPtr inner) : inner_(std::move(inner)) {}

  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::ConnPtr inner_;
};

}  // namespace

ExtendedConnPtr NewExtendedConn(net::ConnPtr c) {
  if (auto* ext = dynamic_cast<ExtendedConn*>(c.get())) {
    c.release();
    return ExtendedConnPtr(ext);
  }
  return std::make_unique<ExtendedAdapter>(std::move(c));
}

}  // namespace zentra::common::buf
