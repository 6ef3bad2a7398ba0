#pragma once

// The engine facade as the app's state and controller call it. The core
// bridge implements it; tests use the fake of app/testing.

#include <QFuture>

namespace app::common {

class CoreController {
 public:
  virtual ~CoreController() = default;
  /// Opens the engine's configured listeners; the engine's answer (false when none comes).
  virtual QFuture<bool> startListener() = 0;
  /// Closes them; the engine's answer (false when none comes).
  virtual QFuture<bool> stopListener() = 0;
};

}  // namespace app::common
