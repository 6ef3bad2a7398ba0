// random_head: the client opens with a block of random bytes and their
// inverted CRC-32, holds its data until the server's own block came (which
// is dropped), and then relays unchanged.

#include <vector>

#include "common/buf/conn.h"
#include "common/coro/semaphore.h"
#include "transport/ssr/obfs/obfs.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::ssr::obfs {

namespace net = common::net;

namespace {

// Releases the write lock on every way out.
struct RandomHeadPermit {
  common::coro::Semaphore& s;
  ~RandomHeadPermit() { s.Release(); }
};

class RandomHeadConn final : public common::buf::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  Task<Result<std::size_t>> Write(std::span<const std::byte> from) override {
    // The first read writes too: one writer at a time.
    co_await lock_.Acquire();
    RandomHeadPermit permit{lock_};
    co_return co_await WriteLocked(from);
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> into) override {
    if (!raw_recv_) {
      // The server's block, whatever it holds, is dropped.
      std::vector<std::byte> scratch(32768);
      (void)co_await inner().Read(scratch);
      raw_recv_ = true;
      co_await lock_.Acquire();
      RandomHeadPermit permit{lock_};
      (void)co_await WriteLocked({});
    }
    co_return co_await inner().Read(into);
  }

  Task<Result<void>> ReadBuffer(common::buf::Buffer& b) override { return ExtendedConn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(common::buf::Buffer b) override { return ExtendedConn::WriteBuffer(std::move(b)); }

 private:
  Task<Result<std::size_t>> WriteLocked(std::span<const std::byte> from) {
    if (raw_sent_) co_return co_await inner().Write(from);
    const auto* p = reinterpret_cast<const std::uint8_t*>(from.data());
    held_.insert(held_.end(), p, p + from.size());
    if (sent_header_) {
      if (!raw_recv_) co_return from.size();
      Bytes out;
      out.swap(held_);
      raw_sent_ = true;
      auto w = co_await inner().Write(std::as_bytes(std::span(out)));
      if (!w) co_return Fail(w.error());
      co_return from.size();
    }
    sent_header_ = true;
    Bytes block;
    tools::AppendRandBytes(block, static_cast<int>(4 + tools::RandIntn(96)));
    tools::PutU32LE(block, ~tools::CRC32(block));
    auto w = co_await inner().Write(std::as_bytes(std::span(block)));
    if (!w) co_return Fail(w.error());
    co_return from.size();
  }

  common::coro::Semaphore lock_{1};
  bool sent_header_ = false, raw_sent_ = false, raw_recv_ = false;
  Bytes held_;
};

class RandomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) override { return std::make_unique<RandomHeadConn>(std::move(c)); }
};

}  // namespace

ObfsPtr NewRandomHead(const Base&) { return std::make_shared<RandomHead>(); }

}  // namespace zentra::transport::ssr::obfs
