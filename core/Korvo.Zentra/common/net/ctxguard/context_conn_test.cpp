/*
 * Runs the guard over loopback connections in three cases: the context ends during a blocked read,
 * outlives the guarded work, or has ended before the guard is set. Between them they check how
 * `Done` treats the caller's error and whether the connection was closed.
 */
#include "common/net/ctxguard/context_conn.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"

namespace zentra::common::net {
namespace {

using socket::RunTask;
using namespace std::chrono_literals;

TEST(SetupContextForConn, AContextEndingMidHandshakeClosesAndTakesTheError) {
  RunTask([](auto ex) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [client, server] = *pair;
    auto [ctx, cancel] = context::WithTimeout(ex, context::Context::Background(), 20ms);
    auto guard = co_await SetupContextForConn(ctx, *client);
    std::byte b[4];
    auto r = co_await client->Read(b);  // the peer never answers
    std::optional<Error> err;
    if (!r) err = r.error();
    EXPECT_TRUE(err && err->Is(ErrClosed));
    // ErrClosed is only the effect; `Done` replaces it with the cause, the 20 ms deadline.
    co_await guard.Done(&err);
    EXPECT_TRUE(err && err->Is(context::ErrDeadlineExceeded));
    cancel();
  });
}

TEST(SetupContextForConn, ARunningContextLeavesConnectionAndErrorAlone) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [client, server] = *pair;
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    auto guard = co_await SetupContextForConn(ctx, *client);
    std::optional<Error> err = Error("handshake failed");
    // Withdraws the callback while the context still runs, so the cancel below has nothing to
    // trigger.
    co_await guard.Done(&err);
    EXPECT_EQ(err->Text(), "handshake failed");
    cancel();  // too late: the connection stays open
    const std::byte one[1] = {std::byte{1}};
    auto w = co_await client->Write(one);
    EXPECT_TRUE(w.has_value());
  });
}

TEST(SetupContextForConn, AnEndedContextClosesAtOnce) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await socket::LoopbackPair();
    auto& [client, server] = *pair;
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    cancel();
    auto guard = co_await SetupContextForConn(ctx, *client);
    // The close is posted rather than run inside the setup; waiting here puts it before the read.
    co_await guard.Done(nullptr);
    std::byte b[1];
    auto r = co_await client->Read(b);
    EXPECT_TRUE(!r && r.error().Is(ErrClosed));
  });
}

}  // namespace
}  // namespace zentra::common::net
