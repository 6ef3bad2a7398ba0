// Datagrams from the network into a configured device (plain and AmneziaWG
// forms), and configuration texts and tagged-packet specs into their parsers.
#include <cstring>
#include <string>

#include "transport/wireguard/amnezia.h"
#include "transport/wireguard/device.h"

namespace wg = zentra::transport::wireguard;

namespace {

// Two devices are built on first use and never freed, index 0 plain and index 1 with the AmneziaWG
// keys, so device state carries over from one input to the next.
wg::Device& FuzzDevice(bool awg) {
  static wg::Device* devs[2] = {nullptr, nullptr};
  wg::Device*& d = devs[awg ? 1 : 0];
  if (d == nullptr) {
    wg::DeviceHooks h;
    h.send = [](const zentra::common::netip::AddrPort&, wg::Bytes) {};
    h.deliver = [](wg::MutBytes) {};
    h.random = [](wg::MutBytes b) { std::memset(b.data(), 7, b.size()); };
    d = new wg::Device(h);
    wg::Key priv{};
    priv[0] = 1;
    wg::Key peer{};
    peer[0] = 9;
    const std::string awg_lines = awg ? "jc=2\njmin=10\njmax=20\ns1=5\ns2=6\ns3=7\ns4=8\nh1=100\nh2=200\nh3=300\nh4=400-500\n" : "";
    (void)d->IpcSet("private_key=" + wg::KeyHex(priv) + "\n" + awg_lines + "public_key=" +
                        wg::KeyHex(wg::PublicKey(peer)) + "\nendpoint=127.0.0.1:1\nallowed_ip=0.0.0.0/0\n",
                    wg::TimePoint{});
  }
  return *d;
}

}  // namespace

// The first byte picks the target by its remainder modulo 4 and the rest is the input. A first
// byte of 5 gives 5 % 4 = 1, the AmneziaWG device, which is then ticked at 5 s.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // `Receive` takes a mutable view, while the fuzzer's own buffer must stay unchanged, so the
  // input is copied first.
  std::string copy(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto from = *zentra::common::netip::ParseAddrPort("127.0.0.1:1");
  switch (data[0] % 4) {
    case 0:
    case 1: {
      auto& d = FuzzDevice(data[0] % 4 == 1);
      d.Receive(wg::MutBytes(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size()), from, wg::TimePoint{});
      d.Tick(wg::TimePoint{} + std::chrono::seconds(data[0]));
      break;
    }
    case 2: {
      // Each text gets a new device, so no setting from an earlier input takes part.
      wg::DeviceHooks h;
      wg::Device d(h);
      (void)d.IpcSet(copy, wg::TimePoint{});
      break;
    }
    case 3:
      (void)wg::AwgTagPacket(copy, [](wg::MutBytes b) { std::memset(b.data(), 1, b.size()); }, 1, 2);
      break;
  }
  return 0;
}
