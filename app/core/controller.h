#pragma once

// The engine facade: one operation per action of the engine, each turning
// the reply into an app record, with the action's default when none comes.

#include <QFuture>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/core_controller.h"
#include "app/common/future.h"
#include "app/core/service.h"
#include "app/models/app.h"
#include "app/models/core.h"

namespace app::common {
class AppPath;
}

namespace app::core {

/// The four geodata files copied into the engine's home directory.
inline constexpr const char* kGeoFiles[] = {"GEOIP.zentradb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};
inline constexpr milliseconds kDelayReplyTimeout{6000};
inline constexpr int kDelayTestTimeoutMs = 5000;
/// The verdict of a profile check that the engine did not answer, in the
/// user's language: it reaches the user when an import fails for it.
std::string validationUnanswered();
/// The result of a set-up that the engine did not answer.
inline constexpr const char* kSetupUnanswered = "the engine did not answer the set-up of the configuration";
/// How long a call that needs the engine's home waits for the engine under
/// way to be initialised before it ends as unanswered.
inline constexpr milliseconds kInitWait{60000};
/// The outcome of a set-up still on its way when the engine was shut down: it
/// is not sent to the next engine, which is set up anew once initialised.
inline constexpr const char* kSetupSuperseded = "the engine was shut down before the set-up reached it";

/// Copies each geodata file of `assetsDir` that `homeDir` lacks (the home made
/// when missing); files already there are neither read nor written. The
/// error text, empty on success.
std::string copyGeoData(const std::string& assetsDir, const std::string& homeDir);

/// The group list of a proxy map: "GLOBAL" then the groups its "all" names,
/// each with its members resolved (names without an entry dropped). Empty for
/// an empty map; an error for a map without "GLOBAL" or an entry of the wrong shape.
std::expected<std::vector<models::Group>, std::string> buildGroups(const nlohmann::ordered_json& proxies);

struct CoreControllerOptions {
  const common::AppPath* paths = nullptr;
  std::string assetsDir;  // holds the geodata files
  /// Writes "config.json" from the current profile and `overlay`: the error text, empty on success.
  std::function<QFuture<std::string>(const models::KorvoConfig& overlay)> writeConfig;
  /// The set-up parameters of the current profile.
  std::function<models::SetupParams()> setupParams;
  /// Ends the app; `std::exit` when none.
  std::function<void(int status)> exitApp;
  /// Runs the wait for the engine's initialisation; the app's when none.
  common::Scheduler* scheduler = nullptr;
};

class CoreController final : public common::CoreController {
 public:
  CoreController(CoreService& service, CoreControllerOptions options);

  /// Starts the engine. Until it is initialised (`init`, or `isInit`
  /// answering true), the calls that name paths under its home (checks,
  /// set-ups, reads and removals of files) wait for that, at most
  /// `kInitWait`: an engine without its home refuses every such path.
  QFuture<std::string> preload() override;
  bool isCompleted() const { return service_.isCompleted(); }
  QFuture<bool> isInit() override;
  QFuture<bool> init(int version) override;
  /// Whether the engine that is up has been initialised.
  bool initialised() const { return engineState_ == EngineState::ready; }
  /// How many calls wait for the initialisation now.
  std::size_t callsWaitingForInit() const { return readyWaiters_.size(); }
  /// Copies the missing geodata files; a failure logs its cause and ends the app with status 1.
  void initGeo();
  /// Ends the engine; set-ups on their way or waiting get `kSetupSuperseded`.
  void shutdown();
  void destroy() { service_.destroy(); }
  /// Set-ups run one at a time: one asked for while another runs waits, and
  /// of those waiting only the latest runs; every waiting caller gets the
  /// outcome of that one, and each `preloadInvoke` runs once it is sent.
  QFuture<std::string> setupConfig(const models::KorvoConfig& overlay,
                                   std::function<void()> preloadInvoke = {}) override;
  QFuture<std::string> updateConfig(const models::UpdateParams& params);
  /// The raw configuration of a profile; fails with the engine's message when
  /// it does not read, and with `common::EngineUnanswered` when no answer came.
  QFuture<nlohmann::ordered_json> getConfig(const std::string& profileId);
  /// Has the engine parse `bytes` from a private temporary file (deleted
  /// after): "" when they read as a configuration, else the parse error, or
  /// `validationUnanswered()` when the engine gave no answer.
  QFuture<std::string> validateConfigFormBytes(const QByteArray& bytes);
  QFuture<std::string> deleteFile(const std::string& path);
  QFuture<std::vector<models::Group>> getProxiesGroups(const std::string& defaultTestUrl,
                                                       const models::DelayMap& delayMap,
                                                       const models::StringMap& selectedMap,
                                                       enums::ProxiesSortType sortType);
  QFuture<std::string> changeProxy(const models::ChangeProxyParams& params);
  QFuture<models::Delay> getDelay(const std::string& testUrl, const std::string& proxyName);
  QFuture<std::vector<models::ExternalProvider>> getExternalProviders();
  QFuture<std::optional<models::ExternalProvider>> getExternalProvider(const std::string& name);
  QFuture<std::string> updateGeoData(const models::UpdateGeoDataParams& params);
  QFuture<bool> startListener() override;
  QFuture<bool> stopListener() override;
  QFuture<models::Traffic> getTraffic(bool onlyProxy);
  QFuture<models::Traffic> getTotalTraffic(bool onlyProxy);
  void startLog();
  void stopLog();
  void resetTraffic();
  void closeConnections();

 private:
  QFuture<bool> boolCall(enums::ActionMethod method, const common::JsonValue& data = {});
  QFuture<std::string> textCall(enums::ActionMethod method, const common::JsonValue& data = {},
                                std::optional<milliseconds> timeout = std::nullopt);
  QFuture<models::Traffic> trafficCall(enums::ActionMethod method, bool onlyProxy);

  struct SetupRequest {
    models::KorvoConfig overlay;
    std::vector<std::function<void()>> preloadInvokes;
    std::vector<common::Completer<std::string>> waiters;
  };
  void runSetup(SetupRequest request);
  /// True once the engine under way is initialised, false when the wait ran
  /// out or its start failed; true at once when it is initialised already or
  /// no engine is being brought up (the call then goes as it is).
  QFuture<bool> engineReady();
  void setEngineState(bool initialisedNow);
  /// Sends `method` once the engine is ready; none when it did not get ready.
  QFuture<CallResult> invokeWhenReady(enums::ActionMethod method, const common::JsonValue& data = {});

  enum class EngineState { down, starting, ready };
  EngineState engineState_ = EngineState::down;
  bool connectedOnce_ = false;  // the engine being brought up has connected
  std::vector<common::Completer<bool>> readyWaiters_;

  CoreService& service_;
  CoreControllerOptions options_;
  bool setupRunning_ = false;
  std::optional<SetupRequest> pendingSetup_;
  int generation_ = 0;  // engines shut down so far
};

}  // namespace app::core
