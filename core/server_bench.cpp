// Round trips of one action through the engine: decoding, dispatch, the
// handler, encoding and the socket, with this benchmark in the app's place.

#include <benchmark/benchmark.h>

#include "core/action.h"
#include "core/engine_process_test.h"

namespace core::testing {
namespace {

void BM_ActionRoundTrip(benchmark::State& state) {
  EngineProcess engine;
  if (!engine.Connected()) {
    state.SkipWithError("engine did not connect");
    return;
  }
  const std::string line = R"({"id":"a","method":"getIsInit","data":null})" "\n";
  for (auto _ : state) {
    engine.SendRaw(line);
    auto reply = engine.ReadLine();
    if (!reply) {
      state.SkipWithError("no reply");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ActionRoundTrip)->UseRealTime();

void BM_DecodeAndEncode(benchmark::State& state) {
  const std::string line = R"({"id":"getTraffic#1700000000000000abcdefgh","method":"getTraffic","data":true})" "\n";
  for (auto _ : state) {
    auto action = DecodeAction(line);
    ActionResult reply{action->id, action->method, "{\"down\":0,\"up\":0}", 0};
    benchmark::DoNotOptimize(reply.Line());
  }
}
BENCHMARK(BM_DecodeAndEncode);

}  // namespace
}  // namespace core::testing
