#include "app/l10n/app_localizations.h"

#include <benchmark/benchmark.h>

namespace {

// Screens call accessors freely while they build, so a lookup must stay cheap.
void BM_Accessor(benchmark::State& state) {
  app::l10n::AppLocalizations::load({"en", std::nullopt, "US"});
  const app::l10n::AppLocalizations& texts = app::l10n::appLocalizations();
  for (auto _ : state) benchmark::DoNotOptimize(texts.trafficUsage());
}
BENCHMARK(BM_Accessor);

void BM_KeyBuiltAtRunTime(benchmark::State& state) {
  app::l10n::AppLocalizations::load({"en", std::nullopt, "US"});
  const QString key = QStringLiteral("action_") + QStringLiteral("start");
  for (auto _ : state) benchmark::DoNotOptimize(app::l10n::appLocalizations().lookup(key));
}
BENCHMARK(BM_KeyBuiltAtRunTime);

}  // namespace
