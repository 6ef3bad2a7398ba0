#pragma once

// The engine configuration the engine is set up with: the engine's own
// reading of the current profile, rewritten by the user's script, overlaid
// with the app's kernel settings, and written as "config.json" in the home
// directory.

#include <QFuture>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/config.h"
#include "app/models/core.h"

namespace app::common {
class AppPath;
class Scheduler;
}  // namespace app::common

namespace app::engine_config {

/// What the overlay reads besides the overlay itself.
struct OverlayInputs {
  std::string profileId;
  models::OverrideData overrideData;
  bool scriptSelected = false;
  bool overrideDns = false;
  bool appendSystemDns = false;
  enums::RouteMode routeMode = enums::RouteMode::config;
  /// The app's REST controller secret, written when the profile sets none.
  std::string secret;
};

/// The key of the app's REST controller secret in the secret store.
inline constexpr const char* kControllerSecretKey = "controller-secret";

/// The app's REST controller secret: 32 random bytes from the system's
/// CSPRNG, hex-encoded, made once and kept in the secret store.
std::string controllerSecret();

/// Lays the app's settings over `raw` (the profile's map after the script),
/// key by key in the fixed order; the provider paths come from `paths`.
nlohmann::ordered_json overlayConfig(nlohmann::ordered_json raw, const models::KorvoConfig& overlay,
                                     const OverlayInputs& inputs, const common::AppPath& paths);

/// A hosts or nameserver-policy value: split at every run of commas, spaces
/// and semicolons; a list when it gives at least two pieces, else the text.
nlohmann::ordered_json splitAddresses(const std::string& value);

/// The set-up parameters: the current profile's node choices and the delay-test URL.
models::SetupParams getSetupParams(const models::Config& config);

struct ConfigGeneratorOptions {
  const common::AppPath* paths = nullptr;
  /// The stored settings in force, read at each build.
  std::function<const models::Config&()> config;
  /// The engine's reading of a profile file (`getConfig`); fails with the engine's message.
  std::function<QFuture<nlohmann::ordered_json>(const std::string& profileId)> getConfig;
  /// Shows a transient notice.
  std::function<void(const std::string& text)> showNotifier;
  common::Scheduler* scheduler = nullptr;  // the script's bound; the app's scheduler when none
  std::chrono::milliseconds scriptBound{10000};
};

class ConfigGenerator {
 public:
  explicit ConfigGenerator(ConfigGeneratorOptions options);

  /// The engine's reading of the profile with its rule list moved from "rule" to "rules".
  QFuture<nlohmann::ordered_json> getProfileConfig(const std::string& profileId);
  /// The map after the selected script (unchanged without one); fails with the script's error.
  QFuture<nlohmann::ordered_json> handleEvaluate(nlohmann::ordered_json config);
  /// The whole build; an empty map without a current profile.
  QFuture<nlohmann::ordered_json> patchRawConfig(const models::KorvoConfig& overlay);
  /// Builds the map (a failed build shows its text as a notice and writes an
  /// empty object) and writes "config.json" privately on a worker: the error
  /// text of a failed write, empty on success. A profile the engine did not
  /// answer for fails it with `common::EngineUnanswered`, nothing written.
  QFuture<std::string> genConfigFile(const models::KorvoConfig& overlay);

 private:
  ConfigGeneratorOptions options_;
};

}  // namespace app::engine_config
