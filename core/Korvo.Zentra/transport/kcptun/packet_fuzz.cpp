// KCP carrier input from a peer: datagrams split from the input (a length
// byte before each) go through the cipher check, the FEC decoder and KCP;
// the bytes KCP delivers go through the snappy framing reader.
#include <cstdint>
#include <vector>

#include "transport/kcptun/compstream.h"
#include "transport/kcptun/crypt.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentra::transport::kcptun;
  static const CryptPtr none = *NewCrypt("none", {});
  FecDecoder dec(3, 2);
  Kcp kcp(0, [](std::span<std::uint8_t>) {});
  kcp.SetNoDelay(1, 10, 2, 1);
  SnappyReader snappy;
  std::size_t at = 0;
  std::uint32_t now = 0;
  while (at < size) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    std::vector<std::uint8_t> dgram(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    kcp.SetNow(now += 10);
    auto opened = OpenPacket(*none, std::as_writable_bytes(std::span(dgram)));
    std::span<const std::uint8_t> body(dgram);
    if (!opened.empty()) body = std::span(reinterpret_cast<const std::uint8_t*>(opened.data()), opened.size());
    kcp.Input(body, true);
    for (auto& r : dec.Decode(body)) kcp.Input(r, false);
    kcp.Update(now);
    std::uint8_t buf[4096];
    while (kcp.Readable() > 0) {
      const std::size_t got = kcp.Recv(buf);
      if (!snappy.Feed(std::span(buf, got))) return 0;
      snappy.Ready().clear();
    }
  }
  return 0;
}
