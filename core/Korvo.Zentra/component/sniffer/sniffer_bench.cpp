// Cost per connection of the stream and QUIC sniffers: one ClientHello or
// one request head parsed, one or two client Initials decrypted and
// reassembled (key derivation included, as every connection pays it).

#include <benchmark/benchmark.h>

#include "component/sniffer/quic.h"
#include "component/sniffer/quic_packets_test.h"

namespace zentra::component::sniffer {
namespace {

using namespace hello;

void BM_SniffTLS(benchmark::State& state) {
  // About the size of a browser's hello: padded to 512 bytes.
  const Bytes record = Record(ClientHello(ServerNameExtension("www.example.com"), 32, 400));
  for (auto _ : state) benchmark::DoNotOptimize(SniffTLS(record));
  state.SetLabel(std::to_string(record.size()) + " bytes");
}
BENCHMARK(BM_SniffTLS);

void BM_SniffHTTP(benchmark::State& state) {
  const std::string head =
      "GET /index.html HTTP/1.1\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n"
      "Host: www.example.com\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(SniffHTTP(B(head)));
}
BENCHMARK(BM_SniffHTTP);

void BM_QuicRfc9001Initial(benchmark::State& state) {
  const Bytes packet = Hex(kRfc9001ClientInitial);
  for (auto _ : state) {
    QuicPacketSender s(nullptr, nullptr);
    benchmark::DoNotOptimize(s.ReadQuicData(packet));
  }
}
BENCHMARK(BM_QuicRfc9001Initial);

void BM_QuicTwoInitialsOutOfOrder(benchmark::State& state) {
  const Bytes hello = ClientHello(ServerNameExtension("www.example.com"), 32, 1500);
  const Bytes first = SealInitial(Crypto(0, std::span(hello).first(700)), 0);
  const Bytes second = SealInitial(Crypto(700, std::span(hello).subspan(700)), 1);
  for (auto _ : state) {
    QuicPacketSender s(nullptr, nullptr);
    benchmark::DoNotOptimize(s.ReadQuicData(second));
    benchmark::DoNotOptimize(s.ReadQuicData(first));
  }
}
BENCHMARK(BM_QuicTwoInitialsOutOfOrder);

}  // namespace
}  // namespace zentra::component::sniffer
