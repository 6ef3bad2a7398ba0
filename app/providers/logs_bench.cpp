#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

#include "app/common/utils.h"
#include "app/providers/providers.h"

namespace {

using namespace app;

// 10,000 engine log lines a second pushed into the state (masked, then added
// to the log list, as the engine's events arrive) while a 1 ms timer measures
// how long the event loop went without turning. The target: no gap above 16 ms.
void BM_LogLinesKeepTheEventLoopTurning(benchmark::State& state) {
  int argc = 1;
  char name[] = "bench";
  char* argv[] = {name, nullptr};
  QCoreApplication qt(argc, argv);
  state::GlobalState global{state::Services{}};
  global.appState = models::AppState::initial(models::Brightness::light, 14);
  providers::AppProviders p(global);
  const std::string line =
      "[TCP] 192.168.1.20:53422 --> a1b2c3d4.example.xyz:443 match RuleSet(proxy) using Proxy[203.0.113.7]";

  double worstGapMs = 0;
  std::int64_t lines = 0;
  for (auto _ : state) {
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    double worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      if (lastTick != 0) worst = std::max(worst, (now - lastTick) / 1e6);
      lastTick = now;
    });
    // Lines come in bursts, about every millisecond, each burst catching up
    // with 10 lines per millisecond since the start, as a busy engine sends them.
    std::int64_t sent = 0;
    QTimer feed;
    feed.setTimerType(Qt::PreciseTimer);
    QObject::connect(&feed, &QTimer::timeout, [&] {
      const std::int64_t due = clock.elapsed() * 10;
      for (; sent < due; ++sent) {
        p.app.logs.addLog(models::Log{enums::LogLevel::info, common::utils().filterSensitiveDomains(line), ""});
      }
    });
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    tick.start(1);
    feed.start(1);
    loop.exec();
    worstGapMs = std::max(worstGapMs, worst);
    lines += sent;
  }
  state.counters["worst_gap_ms"] = worstGapMs;
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogLinesKeepTheEventLoopTurning)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
