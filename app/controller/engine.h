#pragma once

// What the app controller asks of the engine, beyond what the global state
// uses. The core facade serves it through `CoreEngine`; tests record calls.

#include <QFuture>

#include <string>
#include <vector>

#include "app/common/core_controller.h"
#include "app/enum/enum.h"
#include "app/models/app.h"
#include "app/models/core.h"
#include "app/models/korvo_config.h"

namespace app::core {
class CoreController;
}

namespace app::controller {

class Engine : public common::CoreController {
 public:
  /// Whether the engine's connection is established.
  virtual bool isCompleted() const = 0;
  /// Whether the engine that is up has its home (checks of profile files need it).
  virtual bool isInitialised() const = 0;
  virtual QFuture<std::string> updateConfig(const models::UpdateParams& params) = 0;
  virtual QFuture<std::vector<models::Group>> getProxiesGroups(const std::string& testUrl,
                                                               const models::DelayMap& delays,
                                                               const models::StringMap& selectedMap,
                                                               enums::ProxiesSortType sortType) = 0;
  virtual QFuture<std::vector<models::ExternalProvider>> getExternalProviders() = 0;
  virtual QFuture<std::string> changeProxy(const models::ChangeProxyParams& params) = 0;
  /// The delay of `proxyName` under `testUrl`; a record without a value when none comes.
  virtual QFuture<models::Delay> getDelay(const std::string& testUrl, const std::string& proxyName) = 0;
  /// Removes a directory with its content, or one file; a missing path is success. The error text.
  virtual QFuture<std::string> deleteFile(const std::string& path) = 0;
  virtual QFuture<models::Traffic> getTraffic(bool onlyProxy) = 0;
  virtual QFuture<models::Traffic> getTotalTraffic(bool onlyProxy) = 0;
  virtual void resetTraffic() = 0;
  virtual void closeConnections() = 0;
  /// Closes the connection (pending calls get their defaults) and ends the engine.
  virtual void shutdown() = 0;
  /// Closes the app's socket server and removes its file.
  virtual void destroy() = 0;
};

/// The controller's engine over the core facade.
class CoreEngine final : public Engine {
 public:
  explicit CoreEngine(core::CoreController& core) : core_(core) {}

  QFuture<std::string> preload() override;
  QFuture<bool> isInit() override;
  QFuture<bool> init(int version) override;
  QFuture<std::string> setupConfig(const models::KorvoConfig& overlay, std::function<void()> preloadInvoke) override;
  QFuture<bool> startListener() override;
  QFuture<bool> stopListener() override;
  bool isCompleted() const override;
  bool isInitialised() const override;
  QFuture<std::string> updateConfig(const models::UpdateParams& params) override;
  QFuture<std::vector<models::Group>> getProxiesGroups(const std::string& testUrl, const models::DelayMap& delays,
                                                       const models::StringMap& selectedMap,
                                                       enums::ProxiesSortType sortType) override;
  QFuture<std::vector<models::ExternalProvider>> getExternalProviders() override;
  QFuture<std::string> changeProxy(const models::ChangeProxyParams& params) override;
  QFuture<models::Delay> getDelay(const std::string& testUrl, const std::string& proxyName) override;
  QFuture<std::string> deleteFile(const std::string& path) override;
  QFuture<models::Traffic> getTraffic(bool onlyProxy) override;
  QFuture<models::Traffic> getTotalTraffic(bool onlyProxy) override;
  void resetTraffic() override;
  void closeConnections() override;
  void shutdown() override;
  void destroy() override;

 private:
  core::CoreController& core_;
};

}  // namespace app::controller
