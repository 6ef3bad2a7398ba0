#pragma once

// A stand-in for the engine facade: it records the actions it is asked for
// and answers at once, or holds an answer back until the test releases it.

#include <QFuture>

#include <optional>
#include <string>
#include <vector>

#include "app/common/core_controller.h"
#include "app/common/future.h"
#include "app/models/korvo_config.h"

namespace app::testing {

class FakeCoreController final : public common::CoreController {
 public:
  QFuture<std::string> preload() override {
    calls.emplace_back("preload");
    return QtFuture::makeReadyFuture(preloadError);
  }
  QFuture<bool> isInit() override { return QtFuture::makeReadyFuture(initialised); }
  QFuture<bool> init(int version) override {
    calls.emplace_back("init " + std::to_string(version));
    initialised = true;
    return QtFuture::makeReadyFuture(true);
  }
  QFuture<std::string> setupConfig(const models::KorvoConfig& overlay, std::function<void()> preloadInvoke) override {
    calls.emplace_back("setupConfig");
    setUp.push_back(overlay);
    if (preloadInvoke) preloadInvoke();
    return QtFuture::makeReadyFuture(std::string());
  }
  QFuture<bool> startListener() override { return answer("startListener"); }
  QFuture<bool> stopListener() override { return answer("stopListener"); }

  /// Completes the answer held back for the oldest held action.
  void release(bool value = true) {
    if (held_.empty()) return;
    held_.front().complete(value);
    held_.erase(held_.begin());
  }

  std::vector<std::string> calls;
  std::vector<models::KorvoConfig> setUp;
  std::string preloadError;
  bool initialised = false;
  bool hold = false;  // when true, answers wait for `release`
  bool reply = true;

 private:
  QFuture<bool> answer(const char* method) {
    calls.emplace_back(method);
    if (!hold) return QtFuture::makeReadyFuture(reply);
    held_.emplace_back();
    return held_.back().future();
  }
  std::vector<common::Completer<bool>> held_;
};

}  // namespace app::testing
