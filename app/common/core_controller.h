#pragma once

// The engine facade as the app's state and controller call it. The core
// bridge implements it; tests use the fake of app/testing.

#include <QFuture>

#include <functional>
#include <stdexcept>
#include <string>

namespace app::models {
struct KorvoConfig;
}

namespace app::common {

/// A call whose answer a set-up cannot do without (the profile the engine
/// reads) got none: the set-up stops there, writing and sending nothing, so
/// the configuration in force stays. Its text is what the user is told.
class EngineUnanswered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CoreController {
 public:
  virtual ~CoreController() = default;
  /// Binds the app's socket server, starts the engine and waits until it has
  /// connected; the error text, empty once connected.
  virtual QFuture<std::string> preload() = 0;
  /// Whether the engine is initialised already (false when no reply comes).
  virtual QFuture<bool> isInit() = 0;
  /// Gives the engine its home directory and the operating system's major version.
  virtual QFuture<bool> init(int version) = 0;
  /// Writes the engine configuration of the current profile overlaid with
  /// `overlay` and asks the engine to set it up; `preloadInvoke` runs right
  /// after the request is sent. The engine's error text, empty on success.
  virtual QFuture<std::string> setupConfig(const models::KorvoConfig& overlay,
                                           std::function<void()> preloadInvoke = {}) = 0;
  /// Opens the engine's configured listeners; the engine's answer (false when none comes).
  virtual QFuture<bool> startListener() = 0;
  /// Closes them; the engine's answer (false when none comes).
  virtual QFuture<bool> stopListener() = 0;
};

}  // namespace app::common
