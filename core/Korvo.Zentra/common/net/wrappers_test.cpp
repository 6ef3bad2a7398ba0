#include "common/net/wrappers.h"

#include <gtest/gtest.h>

#include "common/batch/wait_group.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/socket/loopback.h"
#include "testing/bytes.h"

namespace zentra::common::net {
namespace {

using socket::RunTask;
using namespace std::chrono_literals;

using ::zentra::testing::B;

using ::zentra::testing::Sleep;

// A response reader that counts its runs and reads the server's 2-byte reply.
struct Response {
  Conn* conn = nullptr;
  int runs = 0;
  bool fail = false;
};

Task<Result<void>> ReadResponse(Response* r) {
  ++r->runs;
  std::byte reply[2];
  auto n = co_await r->conn->Read(reply);
  if (!n) co_return Fail(n.error());
  if (r->fail) co_return Fail(Error("bad response"));
  co_return Result<void>{};
}

Task<void> ReadOnce(EarlyConn& c, std::string* out) {
  std::byte b[16];
  auto n = co_await c.Read(b);
  *out = n ? std::string(reinterpret_cast<const char*>(b), *n) : "<" + n.error().Text() + ">";
}

// An end of the in-memory pipe enforces its deadlines itself and is an
// extended connection already: it comes back as it is, and a read deadline
// still ends a read there.
TEST(NewDeadlineConn, APipeEndGetsNoEmulation) {
  RunTask([](auto ex) -> Task<void> {
    auto [a, b] = deadline::Pipe(ex);
    const Conn* end = a.get();
    auto c = NewDeadlineConn(ex, std::move(a));
    EXPECT_EQ(static_cast<const Conn*>(c.get()), end);
    EXPECT_FALSE(deadline::IsConn(c.get()));
    (void)c->SetReadDeadline(Clock::now() + 20ms);
    std::byte buf[8];
    auto r = co_await c->Read(buf);
    EXPECT_TRUE(!r && IsTimeout(r.error()));
    (void)c->SetReadDeadline(kNoDeadline);
    // A pipe write completes as the other end reads it.
    asio::co_spawn(ex, [w = b.get()]() -> Task<void> { (void)co_await w->Write(B("late")); }, asio::detached);
    r = co_await c->Read(buf);
    EXPECT_EQ(r.value_or(0), 4u);
  });
}

TEST(EarlyConn, WritesAtOnceAndRunsTheResponseOnceForConcurrentReads) {
  RunTask([](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [client, server] = *pair;
    Response resp{client.get()};
    EarlyConn early(ex, std::move(client), [&resp] { return ReadResponse(&resp); });
    EXPECT_FALSE(early.ReaderReplaceable());
    EXPECT_TRUE(early.ReaderPossiblyReplaceable());

    // The first write goes out before anything is read.
    co_await early.Write(B("hello"));
    std::byte got[5];
    auto n = co_await server->Read(got);
    EXPECT_EQ(n.value_or(0), 5u);
    EXPECT_EQ(resp.runs, 0);

    std::string first, second;
    batch::WaitGroup readers;
    auto done = [&readers](std::exception_ptr) { readers.Done(); };
    readers.Add();
    asio::co_spawn(ex, ReadOnce(early, &first), done);
    readers.Add();
    asio::co_spawn(ex, ReadOnce(early, &second), done);
    co_await Sleep(5ms);
    co_await server->Write(B("OKab"));  // the reply, then data
    co_await Sleep(20ms);
    EXPECT_EQ(resp.runs, 1);
    EXPECT_EQ(first + second, "ab");
    EXPECT_TRUE(early.Success());
    EXPECT_TRUE(early.ReaderReplaceable());
    EXPECT_FALSE(early.ReaderPossiblyReplaceable());
    // One reader got the data and the other still waits: closing ends it
    // before the connection goes.
    (void)early.Close();
    co_await readers.Wait();
  });
}

TEST(EarlyConn, AFailedResponseFailsEveryRead) {
  RunTask([](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [client, server] = *pair;
    Response resp{client.get(), 0, true};
    EarlyConn early(ex, std::move(client), [&resp] { return ReadResponse(&resp); });
    co_await server->Write(B("NOmore"));
    std::string a, b;
    co_await ReadOnce(early, &a);
    co_await ReadOnce(early, &b);
    EXPECT_EQ(a, "<bad response>");
    EXPECT_EQ(b, "<bad response>");
    EXPECT_EQ(resp.runs, 1);
    EXPECT_FALSE(early.Success());
    EXPECT_FALSE(early.ReaderReplaceable());
    // Writes are unaffected.
    auto w = co_await early.Write(B("x"));
    EXPECT_TRUE(w.has_value());
  });
}

}  // namespace
}  // namespace zentra::common::net
