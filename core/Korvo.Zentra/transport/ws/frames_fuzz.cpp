// WebSocket frames from the peer after the handshake: on the client side
// (unmasked frames of a server) or the server side (masked frames of a
// client), the first byte picks; pings are answered, a close ends the read.
#include <vector>

#include "common/net/deadline/fuzz_play.h"
#include "transport/ws/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra;
  using transport::ws::WebsocketConn;
  if (size == 0) return 0;
  const auto side = (data[0] & 1) != 0 ? WebsocketConn::Side::kServer : WebsocketConn::Side::kClient;
  common::net::deadline::fuzzing::PlayAndClose({data + 1, size - 1}, [side](common::net::ConnPtr c) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    WebsocketConn ws(ex, std::move(c), side);
    std::vector<std::byte> buf(4096);
    for (int i = 0; i < 256; ++i) {
      auto got = co_await ws.Read(buf);
      if (!got) break;
    }
    (void)ws.Close();
  });
  return 0;
}
