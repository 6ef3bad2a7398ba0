// The cost of one process look-up of a connection that another process
// holds: the socket's diagnostics, then its owner from what earlier
// look-ups read; and of each part alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "component/process/process.h"
#include "testing/child.h"

namespace zentra::component::process {
namespace {

// A python3 child connected to a listener of this process.
struct Held {
  Held() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    peerPort = ntohs(sa.sin_port);
    child.emplace(testing::Python("import socket,sys\ns=socket.create_connection(('127.0.0.1'," +
                                  std::to_string(peerPort) + "))\nsys.stdin.read()\n"));
    conn = accept(l, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    close(l);
  }
  ~Held() { close(conn); }
  std::optional<testing::Child> child;
  int conn = -1;
  std::uint16_t port = 0, peerPort = 0;
};

const netip::Addr kLoopback = *netip::ParseAddr("127.0.0.1");

void BM_FindProcessName(benchmark::State& state) {
  Held h;
  for (auto _ : state) {
    auto r = FindProcessName("tcp", kLoopback, h.port, kLoopback, h.peerPort);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindProcessName);

void BM_DiagLookup(benchmark::State& state) {
  Held h;
  for (auto _ : state) {
    auto r = DiagLookup(Network::TCP, kLoopback, h.port, kLoopback, h.peerPort);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DiagLookup);

}  // namespace
}  // namespace zentra::component::process
