/*
 * Forwards each engine call of the app controller to the one `core::CoreController` given at
 * construction, so the app controller depends only on the abstract `Engine` and tests can put
 * their own in its place. Nothing is kept here beyond that reference, which is not owned: the core
 * controller must outlive this object. Futures are handed back as the core made them, so their
 * errors and defaults are decided there.
 */
#include "app/controller/engine.h"

#include "app/core/controller.h"

namespace app::controller {

QFuture<std::string> CoreEngine::preload() { return core_.preload(); }
QFuture<bool> CoreEngine::isInit() { return core_.isInit(); }
QFuture<bool> CoreEngine::init(int version) { return core_.init(version); }
QFuture<std::string> CoreEngine::setupConfig(const models::KorvoConfig& overlay, std::function<void()> preloadInvoke) {
  // The callback is this method's own copy, so it can be given away; nothing here may use it after
  // the move.
  return core_.setupConfig(overlay, std::move(preloadInvoke));
}
QFuture<bool> CoreEngine::startListener() { return core_.startListener(); }
QFuture<bool> CoreEngine::stopListener() { return core_.stopListener(); }
bool CoreEngine::isCompleted() const { return core_.isCompleted(); }
// Answers at once from `initialised()`, whereas `isInit()` above gives a future from a separate
// core call; a caller that cannot wait needs this one.
bool CoreEngine::isInitialised() const { return core_.initialised(); }
QFuture<std::string> CoreEngine::updateConfig(const models::UpdateParams& params) { return core_.updateConfig(params); }
QFuture<std::vector<models::Group>> CoreEngine::getProxiesGroups(const std::string& testUrl,
                                                                 const models::DelayMap& delays,
                                                                 const models::StringMap& selectedMap,
                                                                 enums::ProxiesSortType sortType) {
  return core_.getProxiesGroups(testUrl, delays, selectedMap, sortType);
}
QFuture<std::vector<models::ExternalProvider>> CoreEngine::getExternalProviders() {
  return core_.getExternalProviders();
}
QFuture<std::string> CoreEngine::changeProxy(const models::ChangeProxyParams& params) {
  return core_.changeProxy(params);
}
QFuture<models::Delay> CoreEngine::getDelay(const std::string& testUrl, const std::string& proxyName) {
  return core_.getDelay(testUrl, proxyName);
}
QFuture<std::string> CoreEngine::deleteFile(const std::string& path) { return core_.deleteFile(path); }
QFuture<models::Traffic> CoreEngine::getTraffic(bool onlyProxy) { return core_.getTraffic(onlyProxy); }
QFuture<models::Traffic> CoreEngine::getTotalTraffic(bool onlyProxy) { return core_.getTotalTraffic(onlyProxy); }
void CoreEngine::resetTraffic() { core_.resetTraffic(); }
void CoreEngine::closeConnections() { core_.closeConnections(); }
void CoreEngine::shutdown() { core_.shutdown(); }
void CoreEngine::destroy() { core_.destroy(); }

}  // namespace app::controller
