// The multiplexer's server half: what the multiplex marker is served by.
#include <boost/asio/detached.hpp>

#include "common/net/read_full.h"
#include "log/log.h"
#include "transport/mux/mux.h"
#include "transport/mux/streams.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::transport::mux {

namespace {

// The handler of one TCP stream on another context; the handler's copy lives
// in this frame as long as its task runs.
Task<void> MuxServeElsewhere(ServerHandler handler, net::ConnPtr st, SocksAddr destination) {
  auto serve = handler.tcp(std::move(st), std::move(destination));
  co_await std::move(serve);
}

// TCP streams a session serves on its own context now (on that context only).
using MuxHomeCount = std::shared_ptr<int>;

Task<void> MuxServeStream([[maybe_unused]] SessionPtr session, net::ConnPtr st, ServerHandler handler, ServerOptions options,
                          MuxHomeCount at_home) {
  auto req = co_await ReadStreamRequest(*st);
  if (!req) {
    (void)st->Close();
    co_return;
  }
  if (req->destination.IsFqdn() && req->destination.fqdn == kBrutalHost) {
    std::byte rate[8];
    if (!co_await net::ReadFull(*st, rate)) co_return;
    std::vector<std::byte> answer = StreamAnswer(std::nullopt);
    for (int i = 0; i < 8; ++i) answer.push_back(static_cast<std::byte>(options.brutal.receive_bps >> (56 - 8 * i)));
    (void)co_await st->Write(answer);
    log::Debugln("failed to enable TCP Brutal at server: TCP Brutal is only supported on Linux");
    co_return;
  }
  const auto ok = StreamAnswer(std::nullopt);
  if (!co_await st->Write(ok)) co_return;
  if (req->flags & kFlagUDP) {
    if (!handler.udp) co_return;
    auto pc = NewStreamPacketConn(std::move(st), (req->flags & kFlagAddr) != 0, req->destination);
    // The task is made first: temporaries stay out of the co_await (g++ 12).
    auto serve = handler.udp(std::move(pc), std::move(req->destination));
    co_await std::move(serve);
  } else {
    if (!handler.tcp) co_return;
    // A lone stream stays: moving it costs a copy and a hop per write and
    // gains nothing while the session's thread has no other stream to serve.
    if (options.spread && *at_home > 0) {
      // The pool hands out its contexts in turn, the session's own among
      // them: a few more turns find another one.
      auto there = options.spread();
      for (int turn = 0; turn < 4 && there && common::coro::RunningIn(there); ++turn) there = options.spread();
      if (there && !common::coro::RunningIn(there)) {
        std::shared_ptr<smux::SharedRead> shared;
        if (auto* r = net::FindCapability<smux::SharedReadable>(st.get())) shared = r->SharedReader();
        auto here = co_await asio::this_coro::executor;
        auto far = NewFarStream(std::move(here), std::move(st), std::move(shared));
        asio::co_spawn(there, MuxServeElsewhere(std::move(handler), std::move(far), std::move(req->destination)),
                       asio::detached);
        co_return;
      }
    }
    // Counted until the stream closes: a handler may hand it to a task of
    // its own and return (the tunnel does, to its relay).
    ++*at_home;
    auto home = NewReleasingStream(std::move(st), [at_home] { --*at_home; });
    auto serve = handler.tcp(std::move(home), std::move(req->destination));
    co_await std::move(serve);
  }
}

}  // namespace

Task<Result<void>> ServeConn(net::ConnPtr conn, ServerHandler handler, ServerOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto hello = co_await ReadSessionRequest(*conn);
  if (!hello) {
    (void)conn->Close();
    co_return Fail(hello.error());
  }
  if (options.padding_required && !hello->padding) {
    (void)conn->Close();
    co_return Fail(ErrPaddingRequired);
  }
  if (hello->padding) conn = NewPaddingConn(std::move(conn));
  auto session = NewSession(ex, std::move(conn), hello->protocol, true);
  if (!session) co_return Fail(session.error());
  auto at_home = std::make_shared<int>(0);
  while (true) {
    auto st = co_await (*session)->Accept();
    if (!st) break;
    asio::co_spawn(ex, MuxServeStream(*session, std::move(*st), handler, options, at_home), asio::detached);
  }
  (*session)->Close();
  co_return Result<void>{};
}

}  // namespace zentra::transport::mux
