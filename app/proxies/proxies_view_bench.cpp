// The node list from the imported groups to the first frame that draws them,
// and a measured delay to the frame that shows it, at 1,000 and 20,000
// nodes: the view model takes the snapshot and the grid draws the cards in
// view. scripts/bench-node-list.sh runs it under a virtual display.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/proxies/proxies_kit.h"
#include "app/proxies/proxies_view_model.h"
#include "app/widgets/widget_kit.h"

namespace {

using namespace app;

// Builds the application and the QML engine on first use and shares them between runs. Neither is
// deleted, so both last until the process ends.
QQmlEngine& engine() {
  // QGuiApplication keeps a reference to argc and uses argv for its whole life, so these have to
  // be static.
  static int argc = 1;
  static char name[] = "bench";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  static QQmlEngine* e = [] {
    l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt});
    auto* made = new QQmlEngine;
    widgets::registerWidgets(*made);
    l10n::exposeToQml(*made);
    proxies::registerProxies(*made);
    return made;
  }();
  return *e;
}

// Makes one selector group of `nodes` members with distinct names, alternating between two types
// from "Node 0" on.
proxies::ProxiesSnapshot snapshotOf(int nodes) {
  std::vector<models::Proxy> members;
  for (int i = 0; i < nodes; ++i) members.push_back({"Node " + std::to_string(i), i % 2 ? "Shadowsocks" : "Trojan"});
  models::Group proxy{enums::GroupType::Selector, members, "Node 0", {}, {}, "", "Proxy"};
  proxies::ProxiesSnapshot s;
  s.tab.groups = {proxy};
  s.tab.columns = 2;
  // The view model takes its rows from the tab's groups but resolves selections and delays through
  // allGroups, so both hold the group.
  s.allGroups = s.tab.groups;
  s.defaultTestUrl = "http://127.0.0.1:1/t";
  return s;
}

/// Runs events until the window has drawn a frame after `since` with the grid holding `count` rows.
bool waitDrawn(QQuickWindow& w, QQuickItem& grid, int count, int& frames) {
  // Taken before the update is requested, so only a later frame ends the wait. The row count is
  // checked too, though it cannot tell the two snapshots apart, as they hold equally many nodes.
  const int before = frames;
  w.requestUpdate();
  QElapsedTimer bound;
  bound.start();
  while (!(frames > before && grid.property("count").toInt() == count)) {
    // Gives up after 120,000 ms so that a window that never draws fails the run instead of hanging
    // it.
    if (bound.elapsed() > 120000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void BM_NodeListDrawn(benchmark::State& state) {
  QQmlEngine& e = engine();
  const int nodes = static_cast<int>(state.range(0));
  const proxies::ProxiesSnapshot imported = snapshotOf(nodes);
  proxies::ProxiesSnapshot measured = imported;
  common::OrderedMap<std::string, std::optional<std::int64_t>> delays;
  // Only one node gets a delay, "Node 500" of 1,000, so the second snapshot changes the content of
  // a single row.
  delays.set("Node " + std::to_string(nodes / 2), 120);
  measured.delays.set(measured.defaultTestUrl, delays);
  double importMs = 0, delayMs = 0;
  for (auto _ : state) {
    // Declared before the view so that it is destroyed after it: the view's model property points
    // here.
    proxies::ProxiesViewModel vm;
    QQmlComponent component(&e);
    component.setData("import QtQuick\nimport Quarn.Proxies\nProxiesTabView { width: 640; height: 720 }",
                      QUrl("qrc:/bench.qml"));
    std::unique_ptr<QQuickItem> view(qobject_cast<QQuickItem*>(component.create()));
    if (!view) return state.SkipWithError(component.errorString().toStdString().c_str());
    QQuickWindow w;
    w.resize(640, 720);
    // This sets the visual parent only; the unique_ptr still owns the view.
    view->setParentItem(w.contentItem());
    int frames = 0;
    QObject::connect(&w, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
    w.show();
    auto* grid = view->findChild<QQuickItem*>("proxiesGrid");
    // Waiting for an empty frame keeps window creation and QML loading out of the measured time.
    if (!grid || !waitDrawn(w, *grid, 0, frames)) return state.SkipWithError("the empty view never drew");
    view->setProperty("model", QVariant::fromValue(static_cast<QObject*>(&vm)));

    QElapsedTimer t;
    t.start();
    vm.setSnapshot(imported);
    if (!waitDrawn(w, *grid, nodes, frames)) return state.SkipWithError("the node list never drew");
    const double first = t.nsecsElapsed() / 1e6;
    t.restart();
    vm.setSnapshot(measured);
    if (!waitDrawn(w, *grid, nodes, frames)) return state.SkipWithError("the measured delay never drew");
    const double second = t.nsecsElapsed() / 1e6;
    // Both times are in milliseconds and the benchmark takes seconds: 30 ms and 10 ms are reported
    // as 0.04.
    state.SetIterationTime((first + second) / 1000);
    importMs += first;
    delayMs += second;
  }
  state.counters["import_to_drawn_ms"] = benchmark::Counter(importMs / double(state.iterations()));
  state.counters["delay_to_drawn_ms"] = benchmark::Counter(delayMs / double(state.iterations()));
}
// Manual time makes the benchmark use the reported drawing times, not the whole loop body with its
// setup.
BENCHMARK(BM_NodeListDrawn)->Arg(1000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
