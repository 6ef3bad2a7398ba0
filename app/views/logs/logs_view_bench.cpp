#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

#include "app/common/utils.h"
#include "app/providers/providers.h"
#include "app/views/logs/logs_controller.h"

namespace {

using namespace app;

struct BenchApp {
  BenchApp() : qt(argc, argv) {}
  int argc = 1;
  char name[6] = "bench";
  char* argv[2] = {name, nullptr};
  QCoreApplication qt;
};

std::vector<models::Log> thousandLines() {
  std::vector<models::Log> out;
  const enums::LogLevel levels[] = {enums::LogLevel::debug, enums::LogLevel::info, enums::LogLevel::warning,
                                    enums::LogLevel::error};
  for (int i = 0; i < 1000; ++i) {
    out.push_back({levels[i % 4], "[TCP] 127.0.0.1:" + std::to_string(40000 + i) + " --> host" + std::to_string(i) +
                                      ".example.test:443 match RuleSet(proxy) using Proxy[DNS]",
                   "2026-12-17 21:00:00"});
  }
  return out;
}

// One pass of the view's filter over a full list with a query and a keyword.
void BM_LogsFilterPass(benchmark::State& state) {
  models::LogsState s;
  s.logs = thousandLines();
  s.keywords = {"warning"};
  s.query = "dns";
  for (auto _ : state) benchmark::DoNotOptimize(s.list());
}
BENCHMARK(BM_LogsFilterPass);

// 1000 lines arriving in one burst into the app's list while the view is
// open with a query typed: the longest turn of the event loop (a 1 ms timer
// measures the gaps), the refreshes bounded by the 300 ms window.
void BM_LogsBurstWhileFiltering(benchmark::State& state) {
  BenchApp bench;
  state::GlobalState global{state::Services{}};
  global.appState = models::AppState::initial(models::Brightness::light, 14);
  providers::AppProviders p(global);
  const std::vector<models::Log> lines = thousandLines();
  double worstGapMs = 0;
  for (auto _ : state) {
    views::logs::LogsController view(p.app.logs, *global.services().scheduler, {});
    view.onSearch("dns");
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    double worst = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      if (last != 0) worst = std::max(worst, (now - last) / 1e6);
      last = now;
    });
    QTimer::singleShot(5, [&] {
      for (const models::Log& l : lines) p.app.logs.addLog(l);
    });
    QTimer::singleShot(700, &loop, &QEventLoop::quit);
    tick.start(1);
    loop.exec();
    worstGapMs = std::max(worstGapMs, worst);
    p.app.logs.clear();
  }
  state.counters["worst_gap_ms"] = worstGapMs;
}
BENCHMARK(BM_LogsBurstWhileFiltering)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The export's encoding of 1000 lines: their text forms joined by newlines.
void BM_LogsExportEncoding(benchmark::State& state) {
  const std::vector<models::Log> lines = thousandLines();
  for (auto _ : state) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i].toString();
    }
    benchmark::DoNotOptimize(QByteArray::fromStdString(joined));
  }
}
BENCHMARK(BM_LogsExportEncoding);

}  // namespace
