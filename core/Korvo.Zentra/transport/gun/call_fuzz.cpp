// A client's bytes to a gun server: the HTTP/2 connection (preface, frames,
// header blocks) and, inside a call to "/GunService/Tun", the gun messages
// that the call's stream reads.
#include <vector>

#include "common/net/deadline/fuzz_play.h"
#include "transport/gun/gun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  common::net::deadline::fuzzing::PlayAndClose({data, size}, [](common::net::ConnPtr c) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto handler = transport::gun::NewServerHandler("GunService", [](common::net::ConnPtr call) -> Task<void> {
      std::vector<std::byte> buf(4096);
      for (int i = 0; i < 256; ++i) {
        auto got = co_await call->Read(buf);
        if (!got) break;
      }
      (void)call->Close();
    });
    auto session = common::http2::Session::Server(ex, std::move(c), std::move(handler));
    if (!session) co_return;
    co_await (*session)->Wait();
  });
  return 0;
}
