#pragma once

// A stand-in for the engine facade: it records the actions it is asked for
// and answers at once, or holds an answer back until the test releases it.

#include <QFuture>

#include <optional>
#include <string>
#include <vector>

#include "app/common/core_controller.h"
#include "app/common/future.h"

namespace app::testing {

class FakeCoreController final : public common::CoreController {
 public:
  QFuture<bool> startListener() override { return answer("startListener"); }
  QFuture<bool> stopListener() override { return answer("stopListener"); }

  /// Completes the answer held back for the oldest held action.
  void release(bool value = true) {
    if (held_.empty()) return;
    held_.front().complete(value);
    held_.erase(held_.begin());
  }

  std::vector<std::string> calls;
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
