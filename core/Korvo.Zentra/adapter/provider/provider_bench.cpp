// What a large subscription costs: converting 5,000 share links, and a file
// provider of 5,000 nodes loaded from its file at start (time, and the
// resident memory the loaded list adds).

#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>

#include <fstream>
#include <string>

#include "adapter/outbound/register.h"
#include "adapter/provider/provider.h"
#include "common/base64/base64.h"
#include "common/convert/v2ray.h"
#include "common/coro/io_pool.h"
#include "constant/path.h"
#include "testing/peer.h"

namespace zentra::adapter::provider {
namespace {

// Used for the input size and also as the count that the results must reach.
constexpr int kNodes = 5000;

// Builds one link per line, cycling through five kinds, so 5,000 nodes give 1,000 of each. The
// number in every name keeps the names distinct, and the whole text is encoded once more in
// Base64.
std::string Links() {
  std::string body;
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: body += "trojan://pw" + n + "@t" + n + ".example:443?sni=s.example&type=ws&path=%2Fws#HK " + n; break;
      case 1: body += "vless://uuid-" + n + "@v" + n + ".example:443?security=reality&pbk=K&sid=01#JP " + n; break;
      case 2:
        // For i = 7 the remainder is 2, and the encoded part holds "aes-256-gcm:pw7".
        body += "ss://" + common::base64::Encode("aes-256-gcm:pw" + n, common::base64::Encoding::RawURL) + "@s" + n +
                ".example:8388#US " + n;
        break;
      case 3: body += "socks5://u:p@127.0.0.1:" + std::to_string(1024 + i) + "#S " + n; break;
      default: body += "hysteria2://pw@h" + n + ".example:443?sni=h.example#SG " + n; break;
    }
    body += '\n';
  }
  return common::base64::Encode(body, common::base64::Encoding::Std);
}

void BM_Convert5000Links(benchmark::State& state) {
  // Built outside the loop so that its cost is not timed.
  const std::string body = Links();
  for (auto _ : state) {
    auto r = common::convert::ConvertsV2Ray(body);
    // A converter that dropped links would look faster than it is, so a short result is reported
    // as an error.
    if (!r || r->size() != kNodes) state.SkipWithError("conversion lost links");
    benchmark::DoNotOptimize(r);
  }
  state.counters["links"] = kNodes;
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Convert5000Links)->Unit(benchmark::kMillisecond);

// Reads the number after "VmRSS:"; std::stol skips the leading blanks and stops at the unit. Where
// that file does not exist the result is 0, and the counter below shows 0 too.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_FileProvider5000Nodes(benchmark::State& state) {
  outbound::RegisterProxyTypes();
  // Static, so the directory outlasts this call and the global home path does not point to a
  // removed one.
  static zentra::testing::TempDir home;
  constant::GetPath().SetHomeDir(home.path);
  {
    // The enclosing block closes the stream, which puts the whole file on disk before the first
    // load.
    std::ofstream out(home.path + "/big.yaml");
    out << "proxies:\n";
    // The remainder keeps ports at 61023 or below even if kNodes grows; with 5,000 nodes the last
    // one is 6023.
    for (int i = 0; i < kNodes; ++i)
      out << "- {name: node-" << i << ", type: socks5, server: 127.0.0.1, port: " << (1024 + i % 60000)
          << ", udp: true}\n";
  }
  auto m = common::value::ParseYAML("{type: file, path: big.yaml}");
  long added = 0;
  for (auto _ : state) {
    const long before = RssKiB();
    auto p = ParseProxyProvider("big", *m->Get<common::value::Map>());
    // Initial is a coroutine, so it runs on a pool thread while this thread blocks on the future;
    // the measured time includes that handover.
    auto f = asio::co_spawn(common::coro::IoPool::Get().Next(), (*p)->Initial(), boost::asio::use_future);
    auto r = f.get();
    if (!r || (*p)->Count() != kNodes) state.SkipWithError("load failed");
    // Overwritten in each round, so the counter reports the last one. Memory that the allocator
    // kept from earlier rounds can make it smaller than the list.
    added = RssKiB() - before;
    dynamic_cast<ProxySetProvider&>(**p).Close();
  }
  state.counters["nodes"] = kNodes;
  state.counters["rss_added_KiB"] = static_cast<double>(added);
}
// Three fixed rounds, as each one loads the full file.
BENCHMARK(BM_FileProvider5000Nodes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zentra::adapter::provider
