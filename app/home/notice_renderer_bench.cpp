#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include "app/home/notice_renderer.h"

namespace {

// A notice of many styled runs in one paragraph ("<b>big</b> notice text "
// or its Markdown form, range(0) times), rendered into the views' runs:
// linear in the notice's length up to the readable cut, bounded after it.
void BM_RenderNotice(benchmark::State& state) {
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  const bool markdown = state.range(1) != 0;
  QString body;
  for (int i = 0; i < state.range(0); ++i) body += markdown ? "**big** notice text " : "<b>big</b> notice text ";
  const app::home::NoticeStyles styles = {{"body", {.fontSize = 14}}, {"a", {.underline = true}}};
  std::size_t runs = 0;
  for (auto _ : state) runs = app::home::renderNotice(body, styles).size();
  state.counters["source_kb"] = double(body.size()) / 1024;
  state.counters["runs"] = double(runs);
}
BENCHMARK(BM_RenderNotice)
    ->ArgsProduct({{250, 2000, 60000}, {0, 1}})
    ->ArgNames({"repeats", "markdown"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
