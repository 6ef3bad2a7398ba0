#include <benchmark/benchmark.h>

#include "app/common/color_scheme.h"
#include "app/enum/enum.h"
#include "app/models/config.h"

namespace {

// What the theme screen's swatches cost to build: the no-colour swatch and
// the seven default colours, each in every variant, light and dark.
void BM_ThemeScreenSwatchSchemes(benchmark::State& state) {
  std::vector<app::common::Argb> seeds{0xFF1976D2};  // the system colour's stand-in
  for (std::int64_t c : app::models::defaultThemeProps().primaryColors) seeds.push_back(static_cast<app::common::Argb>(c));
  for (auto _ : state) {
    for (app::common::Argb seed : seeds) {
      for (auto variant : app::enums::allMembers<app::enums::SchemeVariant>()) {
        for (bool dark : {false, true}) benchmark::DoNotOptimize(app::common::genColorScheme(seed, dark, variant));
      }
    }
  }
  state.SetLabel("one screen build: 8 seeds x 9 variants x 2 brightnesses");
}
BENCHMARK(BM_ThemeScreenSwatchSchemes)->Unit(benchmark::kMillisecond);

}  // namespace
