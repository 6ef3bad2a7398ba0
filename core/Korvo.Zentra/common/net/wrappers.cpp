/*
 * Holds reads back until a one-time response step has finished, and adds deadline emulation only
 * where the layer that really serves reads lacks it.
 */
#include "common/net/wrappers.h"

#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"

namespace zentra::common::net {

Task<Result<void>> EarlyConn::Response() {
  if (!done_ && running_) {
    deadline::Parker parker(ex_, {&finished_});
    while (!done_) co_await parker.Park();
  }
  if (!done_) {
    // Set before the first suspension, so a read starting while response_ waits parks above
    // instead of running it again.
    running_ = true;
    auto r = co_await response_();
    if (!r) err_ = r.error();
    done_ = true;
    // err_ and done_ are final by now, so a woken waiter leaves its loop with the same result.
    finished_.NotifyAll();
  }
  if (err_) co_return Fail(*err_);
  co_return Result<void>{};
}

Task<Result<std::size_t>> EarlyConn::Read(std::span<std::byte> into) {
  if (auto r = co_await Response(); !r) co_return Fail(r.error());
  co_return co_await ConnWrapper::Read(into);
}

Task<Result<void>> EarlyConn::ReadBuffer(buf::Buffer& b) {
  if (auto r = co_await Response(); !r) co_return Fail(r.error());
  co_return co_await ConnWrapper::ReadBuffer(b);
}

namespace {

// The layer reads really come from: down through the read-replaceable layers.
const Layer* Reader(const Layer* l) {
  for (int depth = 0; l != nullptr && depth < 64; ++depth) {
    if (deadline::IsConn(l) || deadline::IsPipe(l)) return l;
    auto* r = dynamic_cast<const ReplaceableReader*>(l);
    auto* w = dynamic_cast<const Wrapper*>(l);
    // An EarlyConn still without its response stops the walk here, so NewDeadlineConn wraps it.
    if (r == nullptr || w == nullptr || !r->ReaderReplaceable()) return l;
    l = w->Upstream();
  }
  return l;
}

}  // namespace

buf::ExtendedConnPtr NewDeadlineConn(const asio::any_io_executor& ex, ConnPtr c) {
  const Layer* reader = Reader(c.get());
  // The match may lie several layers down; c is still passed on whole.
  if (deadline::IsConn(reader) || deadline::IsPipe(reader)) return buf::NewExtendedConn(std::move(c));
  return std::make_unique<deadline::Conn>(ex, std::move(c));
}

}  // namespace zentra::common::net
