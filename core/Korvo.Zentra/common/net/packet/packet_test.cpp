/*
 * Checks which enhanced form a packet connection gets, what each form's zero-copy read hands back,
 * and how the owner-holding and write-locking wrappers behave. Each connection test builds a
 * connection, passes it to one of the factories and drives the result inside a `RunTask`
 * coroutine; real loopback sockets supply datagrams for the socket and plain forms, and in-memory
 * connections for the packet-buffer form. The factories take ownership, so a test that wants to
 * look at the connection below keeps a raw pointer taken before the move, valid only while the
 * result lives. Checks inside the coroutines use `EXPECT_*`, since `ASSERT_*` expands to a plain
 * `return`, which a coroutine may not contain.
 */
#include "common/net/packet/packet.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/net/packet/memory_conn.h"
#include "common/net/socket/loopback.h"
#include "common/net/socket/udp_conn.h"
#include "testing/bytes.h"

namespace zentra::common::net::packet {
namespace {

using socket::RunTask;
using socket::UdpConn;
using namespace std::chrono_literals;

using ::zentra::testing::B;
// Copies the bytes out, so the string stays usable after the datagram's `put` has run.
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Port 0 lets the system pick a free port, so tests can run side by side; the port actually bound
// has to be read back through `LocalAddr`.
std::unique_ptr<UdpConn> Bind(const asio::any_io_executor& ex, const char* host) {
  auto c = UdpConn::Listen(ex, Addr{"udp", host, 0});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Forwards to a socket without being one.
class Passthrough final : public PacketConn {
 public:
  // Being neither a `socket::UdpConn`, an `EnhancePacketConn` nor a `BufferPacketConn`, this falls
  // through every cast in `NewEnhancePacketConn` and gets the plain form, even though a socket
  // does the work.
  explicit Passthrough(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<Received>> ReadFrom(std::span<std::byte> into) override { return inner_->ReadFrom(into); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    return inner_->WriteTo(from, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline at) override { return inner_->SetDeadline(at); }
  Result<void> SetReadDeadline(Deadline at) override { return inner_->SetReadDeadline(at); }
  Result<void> SetWriteDeadline(Deadline at) override { return inner_->SetWriteDeadline(at); }

 private:
  PacketConnPtr inner_;
};

// One step down from the wrapper. The cast is to a reference, so a connection that is no `Wrapper`
// throws `std::bad_cast` instead of giving a null that could pass for an answer.
Layer* UpstreamOf(EnhancePacketConn& c) { return dynamic_cast<Wrapper&>(c).Upstream(); }

TEST(NewEnhancePacketConn, PicksTheFormByWhatItIsGiven) {
  RunTask([](auto ex) -> Task<void> {
    auto udp = Bind(ex, "127.0.0.1");
    UdpConn* raw = udp.get();
    auto socket_form = NewEnhancePacketConn(std::move(udp));
    EXPECT_EQ(UpstreamOf(*socket_form), raw);

    EnhancePacketConn* same = socket_form.get();
    // The returned pointer is a temporary that owns the connection, so the connection dies with
    // this statement; `same` serves for this comparison only and must not be dereferenced later.
    EXPECT_EQ(NewEnhancePacketConn(std::move(socket_form)).get(), same);

    auto wrapper = std::make_unique<Passthrough>(Bind(ex, "127.0.0.1"));
    Passthrough* wrapper_raw = wrapper.get();
    auto plain = NewEnhancePacketConn(std::move(wrapper));
    EXPECT_EQ(UpstreamOf(*plain), wrapper_raw);
    EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(plain.get()), nullptr);

    // This one has buffer operations but no zero-copy read, so the enhanced check passes it by and
    // the buffer rule takes it.
    auto sing = NewEnhancePacketConn(std::make_unique<MemoryBufferPacketConn>(ex, false));
    EXPECT_NE(dynamic_cast<buf::BufferPacketConn*>(sing.get()), nullptr);
    co_return;
  });
}

// The socket form and the plain form over the same kind of socket.
class UdpRead : public ::testing::TestWithParam<bool> {};

TEST_P(UdpRead, EmptyDatagramGivesNoDataAndNoError) {
  const bool through_wrapper = GetParam();
  RunTask([through_wrapper](auto ex) -> Task<void> {
    auto sender = Bind(ex, "127.0.0.1");
    PacketConnPtr raw = Bind(ex, "127.0.0.1");
    const Addr at = raw->LocalAddr();
    if (through_wrapper) raw = std::make_unique<Passthrough>(std::move(raw));
    auto conn = NewEnhancePacketConn(std::move(raw));

    const std::span<const std::byte> nothing;
    // UDP carries zero-length datagrams, so this really arrives and occupies one read of its own
    // before "hello".
    co_await sender->WriteTo(nothing, at);
    co_await sender->WriteTo(B("hello"), at);

    // The receive succeeds with 0 bytes. `Hand` then leaves `data` and `put` unset and the block
    // is released inside the read, while the sender's address has already been stored.
    auto empty = co_await conn->WaitReadFrom();
    EXPECT_TRUE(empty.data.empty());
    EXPECT_FALSE(empty.put);
    EXPECT_FALSE(empty.err.has_value());
    EXPECT_EQ(empty.addr, sender->LocalAddr());

    auto hello = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(hello.data), "hello");
    EXPECT_TRUE(hello.put);
    EXPECT_EQ(hello.addr, sender->LocalAddr());
    EXPECT_FALSE(hello.err.has_value());

    // The block goes back to the pool and serves the next read.
    std::byte* block = hello.data.data();
    hello.put();
    co_await sender->WriteTo(B("again"), at);
    auto again = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(again.data), "again");
    // Holds only because `put` ran before this read. In the plain form the address compared is
    // that of the 16384-byte block the datagram is moved into, not of the 65535-byte block it was
    // first read into.
    EXPECT_EQ(again.data.data(), block);
  });
}

TEST_P(UdpRead, DatagramsLargerThanABlockArriveWhole) {
  const bool through_wrapper = GetParam();
  RunTask([through_wrapper](auto ex) -> Task<void> {
    auto sender = Bind(ex, "127.0.0.1");
    PacketConnPtr raw = Bind(ex, "127.0.0.1");
    const Addr at = raw->LocalAddr();
    if (through_wrapper) raw = std::make_unique<Passthrough>(std::move(raw));
    auto conn = NewEnhancePacketConn(std::move(raw));
    // The sizes straddle the block limit. In the socket form 16384 bytes fit the block, while
    // 16385 put one byte into the overflow and are joined in a new block; in the plain form 16384
    // is the last size moved to a small block. 65507 is the largest UDP payload over IPv4: 65535
    // less 20 bytes of IP header and 8 of UDP header.
    for (const std::size_t size : {kReadBlockSize, kReadBlockSize + 1, std::size_t{40000}, std::size_t{65507}}) {
      std::string sent(size, '\0');
      // A period of 23 does not divide the block size: 16384 = 23 * 712 + 8, so the first spilled
      // byte is 'i', not 'a'. A spilled part that was lost, repeated or joined at the wrong place
      // would therefore show in the comparison.
      for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('a' + i % 23);
      co_await sender->WriteTo(B(sent), at);
      auto got = co_await conn->WaitReadFrom();
      EXPECT_FALSE(got.err.has_value()) << size;
      EXPECT_EQ(S(got.data), sent) << size;
    }
  });
}

// `Bool()` yields false, then true: the socket form first, then the plain form through
// `Passthrough`.
INSTANTIATE_TEST_SUITE_P(SocketAndPlain, UdpRead, ::testing::Bool());

TEST(UdpForm, IPv6SenderOnLoopbackHasNoZone) {
  RunTask([](auto ex) -> Task<void> {
    auto sender = Bind(ex, "::1");
    auto conn = NewEnhancePacketConn(Bind(ex, "::1"));
    const Addr at = conn->LocalAddr();
    co_await sender->WriteTo(B("six"), at);
    auto r = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(r.data), "six");
    // A scope id other than 0 would appear here as a "%" suffix added by `FromSockaddr`.
    EXPECT_EQ(r.addr.host, "::1");
    EXPECT_EQ(r.addr.port, sender->LocalAddr().port);
  });
}

TEST(UdpForm, DeadlineAndClosingEndTheWait) {
  RunTask([](auto ex) -> Task<void> {
    auto conn = NewEnhancePacketConn(Bind(ex, "127.0.0.1"));
    (void)conn->SetReadDeadline(Clock::now() + 20ms);
    // Nothing was sent, so `recvmsg` reports that it would block and the read waits for readiness
    // until the deadline ends it. The block was given back before that wait, which is why `put` is
    // empty below.
    auto timed_out = co_await conn->WaitReadFrom();
    EXPECT_TRUE(timed_out.err && IsTimeout(*timed_out.err));
    EXPECT_FALSE(timed_out.put);

    (void)conn->SetReadDeadline(kNoDeadline);
    // The close has to come from elsewhere while the read below is suspended. The handler refers
    // to `conn` in this coroutine's frame, which stays alive because the coroutine is itself
    // waiting for the read that the close ends.
    asio::steady_timer later(ex, 10ms);
    later.async_wait([&](auto) { (void)conn->Close(); });
    auto closed = co_await conn->WaitReadFrom();
    EXPECT_TRUE(closed.err && closed.err->Is(ErrClosed));
  });
}

TEST(FromSockaddr, BuildsUdpAddresses) {
  ::sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(53);
  v4.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<::sockaddr*>(&v4), sizeof(v4)), (Addr{"udp", "127.0.0.1", 53}));

  ::sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  v6.sin6_addr.s6_addr[0] = 0xfe;
  v6.sin6_addr.s6_addr[1] = 0x80;
  v6.sin6_addr.s6_addr[15] = 1;
  // The same address with and without a zone: index 0 adds nothing, index 5 becomes "%5".
  const struct {
    std::uint32_t index;
    const char* host;
  } cases[] = {{0, "fe80::1"}, {5, "fe80::1%5"}};
  for (const auto& c : cases) {
    v6.sin6_scope_id = c.index;
    EXPECT_EQ(FromSockaddr(reinterpret_cast<::sockaddr*>(&v6), sizeof(v6)), (Addr{"udp", c.host, 443}));
  }

  ::sockaddr unknown{};
  unknown.sa_family = AF_UNIX;
  // A plain `sockaddr` is commonly as long as a `sockaddr_in`, so it is the family and not the
  // length that turns this one away.
  EXPECT_FALSE(FromSockaddr(&unknown, sizeof(unknown)).has_value());
  EXPECT_FALSE(FromSockaddr(nullptr, 0).has_value());
}

// The packet-buffer form, through the read waiter and through ReadPacket.
class SingRead : public ::testing::TestWithParam<bool> {};

TEST_P(SingRead, DomainSendersStayNamesAndEmptyBuffersGoBack) {
  const bool with_waiter = GetParam();
  RunTask([with_waiter](auto ex) -> Task<void> {
    auto mem = std::make_unique<MemoryBufferPacketConn>(ex, with_waiter);
    // Borrowed: `conn` owns the object from the next line on, so `m` is good for as long as `conn`
    // is.
    auto* m = mem.get();
    auto conn = NewEnhancePacketConn(std::move(mem));
    m->Push("by name", buf::SocksAddr::FromFqdn("example.com", 53));
    m->Push("by ip", buf::SocksAddr::Parse("127.0.0.2", 54));
    m->Push("", buf::SocksAddr::Parse("127.0.0.3", 55));
    // Marked as a domain name, yet `IsDomainName` refuses it, so the read takes the IP branch with
    // no IP to print and keeps just the port.
    m->Push("by no name", buf::SocksAddr::FromFqdn("not a name", 56));

    auto named = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(named.data), "by name");
    EXPECT_EQ(named.addr.host, "example.com");
    EXPECT_EQ(named.addr.port, 53);
    auto by_ip = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(by_ip.data), "by ip");
    EXPECT_EQ(by_ip.addr, (Addr{"udp", "127.0.0.2", 54}));
    // With the waiter the buffer is real but holds nothing (it is made for 0 + 1 bytes). `Hand`
    // drops it, so the caller sees neither data nor anything to release.
    auto empty = co_await conn->WaitReadFrom();
    EXPECT_TRUE(empty.data.empty());
    EXPECT_FALSE(empty.put);
    EXPECT_FALSE(empty.err.has_value());
    EXPECT_EQ(empty.addr.port, 55);
    // A name that is none: the address of its IP part, which is empty.
    auto unnamed = co_await conn->WaitReadFrom();
    EXPECT_EQ(S(unnamed.data), "by no name");
    EXPECT_EQ(unnamed.addr, (Addr{"udp", "", 56}));
    // One count for each of the four datagrams when the waiter is used. With `ReadPacket` the
    // waiter does not exist, and the count stays 0.
    EXPECT_EQ(m->waiter_reads, with_waiter ? 4 : 0);

    (void)conn->Close();
    auto closed = co_await conn->WaitReadFrom();
    EXPECT_TRUE(closed.err && closed.err->Is(ErrClosed));
    EXPECT_FALSE(closed.put);
  });
}

INSTANTIATE_TEST_SUITE_P(WaiterAndReadPacket, SingRead, ::testing::Bool());

TEST(RefPacketConn, HoldsTheOwnerUntilTheWrapperGoes) {
  RunTask([](auto ex) -> Task<void> {
    auto owner = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owner;
    // The only strong reference moves into the wrapper, so `watch` expires exactly when the
    // wrapper lets go.
    auto conn = NewRefPacketConn(Bind(ex, "127.0.0.1"), std::move(owner));
    EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(conn.get()), nullptr);
    (void)conn->Close();
    // Closing is passed down to the socket; the owner is a member of the wrapper and goes with its
    // destructor.
    EXPECT_FALSE(watch.expired());
    conn.reset();
    EXPECT_TRUE(watch.expired());
    co_return;
  });
}

// A packet connection whose writes, of either form, give other tasks a turn
// in the middle and must not overlap.
template <class Base>
class SlowWrites : public Base {
 public:
  template <class... Args>
  explicit SlowWrites(const asio::any_io_executor& ex, Args... args) : Base(ex, args...), ex_(ex) {}
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> from, const Addr& to) override {
    co_await Enter();
    auto r = co_await Base::WriteTo(from, to);
    // Cleared only after the base write has finished, so the flag covers the whole write and not
    // just the pauses in `Enter`.
    writing_ = false;
    co_return r;
  }
  int overlaps = 0;

 protected:
  // Marks a write as begun and counts it as an overlap if another has not finished. The three
  // posts let other tasks run in between; without them a write could complete in one go and a
  // missing lock would go unnoticed. The caller must clear `writing_` when its write is done.
  Task<void> Enter() {
    if (writing_) ++overlaps;
    writing_ = true;
    for (int turn = 0; turn < 3; ++turn) co_await asio::post(ex_, kAwait);
  }
  asio::any_io_executor ex_;
  bool writing_ = false;
};

class SlowWriter final : public SlowWrites<MemoryPacketConn> {
 public:
  using SlowWrites::SlowWrites;
};

class SlowBufferWriter final : public SlowWrites<MemoryBufferPacketConn> {
 public:
  using SlowWrites::SlowWrites;
  // Uses the same flag as `WriteTo`, so a `WritePacket` that runs into a `WriteTo` counts as an
  // overlap too.
  Task<Result<void>> WritePacket(buf::Buffer b, const buf::SocksAddr& to) override {
    co_await Enter();
    auto r = co_await MemoryBufferPacketConn::WritePacket(std::move(b), to);
    writing_ = false;
    co_return r;
  }
};

// Three datagrams of `text`, through `WritePacket` when `buffers`.
Task<void> WriteThree(EnhancePacketConn& c, std::string text, bool buffers) {
  const Addr to{"udp", "127.0.0.1", 9};
  const auto socks_to = buf::SocksAddr::FromAddr(to);
  for (int i = 0; i < 3; ++i) {
    if (!buffers) {
      co_await c.WriteTo(B(text), to);
      continue;
    }
    // A new buffer each round, since `WritePacket` takes ownership of the one it is given.
    buf::Buffer b = buf::Buffer::NewSize(64);
    b.Write(B(text));
    co_await dynamic_cast<buf::BufferPacketConn&>(c).WritePacket(std::move(b), socks_to);
  }
}

// Two writers, and for a buffer connection one writing each form, share one
// lock; a read waiting for a datagram holds none of them up.
TEST(ThreadSafePacketConn, WritesNeverOverlapAndReadsGoPast) {
  for (const bool buffers : {false, true}) {
    SCOPED_TRACE(buffers ? "buffer packet connection" : "packet connection");
    RunTask([buffers](auto ex) -> Task<void> {
      MemoryPacketConn* m = nullptr;
      // Points into the connection under test, because its concrete type is out of reach once it
      // has been moved into the wrapper.
      const int* overlaps = nullptr;
      EnhancePacketConnPtr conn;
      if (buffers) {
        auto mem = std::make_unique<SlowBufferWriter>(ex, false);
        m = mem.get();
        overlaps = &mem->overlaps;
        conn = NewThreadSafePacketConn(std::move(mem));
      } else {
        auto mem = std::make_unique<SlowWriter>(ex);
        m = mem.get();
        overlaps = &mem->overlaps;
        conn = NewThreadSafePacketConn(std::move(mem));
      }
      bool read_done = false;
      // The task is detached and refers to locals of this coroutine, so the coroutine must not
      // finish before `read_done` is set; the last wait below sees to that.
      asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            auto r = co_await conn->WaitReadFrom();
            EXPECT_EQ(S(r.data), "in");
            read_done = true;
          },
          asio::detached);
      // The reader must already be waiting before the writers start, or the test would not show
      // that a pending read leaves the write lock free.
      co_await Until([&] { return m->waiting > 0; });

      int done = 0;
      auto count = [&done](std::exception_ptr) { ++done; };
      asio::co_spawn(ex, WriteThree(*conn, "a", false), count);
      // With `buffers` this writer uses `WritePacket` while the other uses `WriteTo`, so both
      // forms have to take the same lock.
      asio::co_spawn(ex, WriteThree(*conn, "b", buffers), count);
      co_await Until([&] { return done == 2; });
      EXPECT_EQ(*overlaps, 0);
      // Two writers with three datagrams each.
      EXPECT_EQ(m->sent.size(), 6u);
      EXPECT_FALSE(read_done);
      // The first datagram queued for reading, and so what finally lets the reader finish.
      m->Push("in", buf::SocksAddr::Parse("127.0.0.1", 1));
      co_await Until([&] { return read_done; });
    });
  }
}

// What each wrapper answers of the layer operations: the layer below, the
// read and write bypass, the buffer operations; and closing it closes what it
// wraps.
TEST(PacketWrappers, LayerOperationsOfEveryRecord) {
  enum class Make { kEnhance, kRef, kThreadSafe };
  enum class Below { kSocket, kWrapper, kBuffers };
  // Enhancing puts one layer over the given connection. The other two wrap that enhanced form
  // again, so for a socket the path is wrapper, socket form, socket: two steps.
  const struct {
    Make make;
    Below below;
    int depth;  // Upstream steps from the result to the connection given
    bool writer_replaceable;
  } cases[] = {
      {Make::kEnhance, Below::kSocket, 1, true},     {Make::kEnhance, Below::kWrapper, 1, true},
      {Make::kEnhance, Below::kBuffers, 1, true},    {Make::kRef, Below::kSocket, 2, true},
      {Make::kRef, Below::kWrapper, 2, true},        {Make::kRef, Below::kBuffers, 2, true},
      {Make::kThreadSafe, Below::kSocket, 2, false}, {Make::kThreadSafe, Below::kWrapper, 2, false},
      {Make::kThreadSafe, Below::kBuffers, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "make " << static_cast<int>(c.make) << ", below " << static_cast<int>(c.below));
    RunTask([&c](auto ex) -> Task<void> {
      PacketConnPtr given;
      if (c.below == Below::kSocket) given = Bind(ex, "127.0.0.1");
      if (c.below == Below::kWrapper) given = std::make_unique<Passthrough>(Bind(ex, "127.0.0.1"));
      if (c.below == Below::kBuffers) given = std::make_unique<MemoryBufferPacketConn>(ex, false);
      // Kept as `Layer*`, the type `Upstream` returns, so the walk below compares like with like.
      Layer* raw = given.get();
      EnhancePacketConnPtr conn;
      if (c.make == Make::kEnhance) conn = NewEnhancePacketConn(std::move(given));
      if (c.make == Make::kRef) conn = NewRefPacketConn(std::move(given), std::make_shared<int>(0));
      if (c.make == Make::kThreadSafe) conn = NewThreadSafePacketConn(std::move(given));

      Layer* layer = conn.get();
      for (int step = 0; step < c.depth && layer != nullptr; ++step) {
        // Catches a path shorter than `depth`: the given connection may be reached after the last
        // step, not before it.
        EXPECT_NE(layer, raw);
        auto* w = dynamic_cast<Wrapper*>(layer);
        layer = w != nullptr ? w->Upstream() : nullptr;
      }
      EXPECT_EQ(layer, raw);
      auto* reader = dynamic_cast<ReplaceableReader*>(conn.get());
      EXPECT_TRUE(reader != nullptr && reader->ReaderReplaceable());
      auto* writer = dynamic_cast<ReplaceableWriter*>(conn.get());
      // The write-locking wrapper must not offer the bypass, since a copy routine writing straight
      // to the layer below would skip the lock.
      EXPECT_EQ(writer != nullptr, c.writer_replaceable);
      if (writer != nullptr) {
        EXPECT_TRUE(writer->WriterReplaceable());
      }
      EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(conn.get()) != nullptr, c.below == Below::kBuffers);

      EXPECT_TRUE(conn->Close().has_value());
      const Addr to{"udp", "127.0.0.1", 9};
      // The write is passed down to the closed connection, so its failure shows that the close got
      // there.
      auto sent = co_await conn->WriteTo(B("x"), to);
      EXPECT_FALSE(sent.has_value());
    });
  }
}

TEST(RefAndThreadSafe, KeepBufferOperationsOfBufferConnections) {
  RunTask([](auto ex) -> Task<void> {
    auto ref_mem = std::make_unique<MemoryBufferPacketConn>(ex, false);
    auto safe_mem = std::make_unique<MemoryBufferPacketConn>(ex, false);
    // Elements of a braced list are evaluated left to right, so each `get()` reads the pointer
    // before the `std::move` beside it empties the owner.
    std::pair<MemoryBufferPacketConn*, EnhancePacketConnPtr> cases[] = {
        {ref_mem.get(), NewRefPacketConn(std::move(ref_mem), nullptr)},
        {safe_mem.get(), NewThreadSafePacketConn(std::move(safe_mem))},
    };
    const auto to = buf::SocksAddr::Parse("127.0.0.1", 2);
    for (auto& [below, conn] : cases) {
      auto* sing = dynamic_cast<buf::BufferPacketConn*>(conn.get());
      EXPECT_NE(sing, nullptr);
      // `EXPECT_NE` records a failure but carries on, so the null has to be skipped by hand.
      if (sing == nullptr) continue;
      buf::Buffer b = buf::Buffer::NewSize(64);
      b.Write(B("out"));
      co_await sing->WritePacket(std::move(b), to);
      EXPECT_EQ(below->sent.size(), 1u);
      if (!below->sent.empty()) {
        EXPECT_EQ(below->sent[0].bytes, "out");
      }
    }
    // Other connections do not gain them.
    auto plain_ref = NewRefPacketConn(std::make_unique<MemoryPacketConn>(ex), nullptr);
    auto plain_safe = NewThreadSafePacketConn(std::make_unique<MemoryPacketConn>(ex));
    EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(plain_ref.get()), nullptr);
    EXPECT_EQ(dynamic_cast<buf::BufferPacketConn*>(plain_safe.get()), nullptr);
  });
}

}  // namespace
}  // namespace zentra::common::net::packet
