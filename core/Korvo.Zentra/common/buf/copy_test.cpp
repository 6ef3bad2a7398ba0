#include "common/buf/copy.h"

#include <gtest/gtest.h>

#include "common/buf/conn.h"
#include "common/net/socket/loopback.h"

namespace zentra::common::buf {
namespace {

using net::socket::RunTask;

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// A read layer holding bytes it hands to the copy routine, after which it is
// skipped; it counts its own reads to show that.
class Holding final : public ConnWrapper, public net::CachedReader, public net::ReplaceableReader {
 public:
  Holding(net::ConnPtr inner, std::string held) : ConnWrapper(std::move(inner)), held_(std::move(held)) {}
  net::Task<Result<std::size_t>> Read(std::span<std::byte> b) override {
    ++reads;
    return ConnWrapper::Read(b);
  }
  std::span<const std::byte> ReadCached() override {
    if (handed_) return {};
    handed_ = true;
    return B(held_);
  }
  bool ReaderReplaceable() const override { return handed_; }
  int reads = 0;

 private:
  std::string held_;
  bool handed_ = false;
};

// A write layer that must see every write: the copy routine may not skip it.
class Counting final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    written += b.size();
    return ConnWrapper::Write(b);
  }
  std::size_t written = 0;
};

net::Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::byte chunk[1024];
  for (;;) {
    auto r = co_await c.Read(chunk);
    if (!r) co_return out;
    out.append(reinterpret_cast<const char*>(chunk), *r);
  }
}

TEST(Copy, HeldBytesFirstThenTheLayerBelowUntilEnd) {
  RunTask([](auto) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    auto& [writer, src_raw] = *in;
    auto& [dst_raw, reader] = *out;
    Holding src(std::move(src_raw), "held:");
    Counting dst(std::move(dst_raw));

    co_await writer->Write(B("stream"));
    (void)writer->CloseWrite();
    auto n = co_await Copy(dst, src);
    EXPECT_EQ(n.value_or(-1), 11);  // end of stream is success
    EXPECT_EQ(src.reads, 0);        // read below the held layer
    EXPECT_EQ(dst.written, 11u);    // every write went through the counter
    (void)dst.Close();
    auto got = co_await ReadAll(*reader);
    EXPECT_EQ(got, "held:stream");
  });
}

TEST(Copy, AFailedWriteEndsTheCopyWithItsError) {
  RunTask([](auto) -> net::Task<void> {
    auto in = co_await net::socket::LoopbackPair();
    auto out = co_await net::socket::LoopbackPair();
    auto& [writer, src] = *in;
    auto& [dst, reader] = *out;
    (void)dst->Close();
    co_await writer->Write(B("x"));
    auto n = co_await Copy(*dst, *src);
    EXPECT_TRUE(!n && n.error().Is(net::ErrClosed));
  });
}

TEST(ExtendedConn, ReadBufferNeedsFreeRoom) {
  RunTask([](auto) -> net::Task<void> {
    auto pair = co_await net::socket::LoopbackPair();
    auto& [a, b] = *pair;
    net::socket::TcpConn* raw = a.get();
    ExtendedConnPtr ext = NewExtendedConn(std::move(a));
    EXPECT_EQ(dynamic_cast<net::Wrapper&>(*ext).Upstream(), raw);
    // Already extended: the same object back.
    ExtendedConn* same = ext.get();
    ExtendedConnPtr again = NewExtendedConn(std::move(ext));
    EXPECT_EQ(again.get(), same);

    Buffer full = Buffer::NewSize(2);
    full.Write(B("ab"));
    auto r = co_await again->ReadBuffer(full);
    EXPECT_TRUE(!r && r.error().Is(ErrShortBuffer));
    co_await b->Write(B("xyz"));
    Buffer room = Buffer::NewSize(8);
    r = co_await again->ReadBuffer(room);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(room.Len(), 3u);
  });
}

}  // namespace
}  // namespace zentra::common::buf
