#pragma once

// What the tests of this package share: waiting for a future on the event
// loop, and scripting the fake panel.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "app/common/scheduler.h"
#include "app/http/http_client.h"
#include "app/testing/fake_panel.h"

namespace app::api::testutil {

using Json = nlohmann::ordered_json;

/// Runs the event loop until `f` finishes (at most 15 s), moving the virtual
/// clock by `step` on the way when one is given.
template <class T>
T await(QFuture<T> f, common::ManualScheduler* clock = nullptr,
        std::chrono::milliseconds step = std::chrono::milliseconds(0)) {
  QElapsedTimer t;
  t.start();
  while (!f.isFinished()) {
    if (t.elapsed() > 15000) throw std::runtime_error("operation did not finish");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (clock && step.count() > 0) clock->advance(step);
  }
  return f.result();
}

/// One fake panel for the whole test program; tests `reset` it first.
inline testing::FakePanel& sharedFakePanel() {
  static testing::FakePanel fake(PYTHON3_PATH, FAKE_PANEL_PATH);
  return fake;
}

/// The control side of a fake panel: scripted replies and the request log.
class PanelControl {
 public:
  explicit PanelControl(const testing::FakePanel& fake) : fake_(fake) {}

  /// Makes the fake answer `path` with `script` ({"status", "body", "delay", "times", "hang", ...}).
  void script(const std::string& path, Json script) {
    script["path"] = path;
    http::HttpRequest r;
    r.method = "POST";
    r.url = fake_.url("/_script");
    r.body = QByteArray::fromStdString(script.dump());
    r.headers = {{"Content-Type", "application/json"}};
    if (!await(client_.send(r))) throw std::runtime_error("fake panel refused a script");
  }
  void script(const std::string& path, int status, const Json& body, int times = 0) {
    Json s = {{"status", status}, {"body", body}};
    if (times > 0) s["times"] = times;
    script(path, std::move(s));
  }
  /// Drops the scripts and the request log, and restores the canned orders.
  void reset() {
    http::HttpRequest r;
    r.method = "POST";
    r.url = fake_.url("/_reset");
    if (!await(client_.send(r))) throw std::runtime_error("fake panel did not reset");
  }
  /// Every request the fake was asked, oldest first.
  Json requests() {
    auto r = await(client_.get(fake_.url("/_requests")));
    if (!r) throw std::runtime_error("fake panel gave no request log");
    return Json::parse(r->body.toStdString());
  }
  /// How many requests asked for `path`.
  int count(const std::string& path) {
    int n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }

 private:
  const testing::FakePanel& fake_;
  http::HttpClient client_{http::BaseOptions{}};
};

}  // namespace app::api::testutil
