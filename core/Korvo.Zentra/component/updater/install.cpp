// Fills the updaters' slots.

#include <memory>

#include "common/coro/wait.h"
#include "component/updater/geo.h"
#include "component/updater/slots.h"
#include "component/updater/ui.h"

namespace zentra::component::updater {

void Install() {
  slots::SetGeoAutoUpdate.Fill([](bool on, std::int64_t hours) {
    SetGeoAutoUpdate(on);
    SetGeoUpdateInterval(hours);
  });
  // The type must match exactly, in upper case; any other value is a success that downloads
  // nothing.
  slots::UpdateGeoData.Fill([](const std::string& type, const std::string& path) -> Result<void> {
    if (type == "MMDB") return UpdateMMDBWithPath(path);
    if (type == "ASN") return UpdateASNWithPath(path);
    if (type == "GEOIP") return UpdateGeoIpWithPath(path);
    if (type == "GEOSITE") return UpdateGeoSiteWithPath(path);
    return {};
  });
  // Each applied configuration makes the updater anew; applying waits for
  // the automatic download.
  slots::AutoDownloadUI.Fill([](const std::string& dir, const std::string& url, const std::string& name) {
    // The local pointer keeps this updater alive until the wait ends, even if another one becomes
    // the default meanwhile. It is made the default first, so DefaultUIUpdater already returns it
    // during the download.
    auto ui = std::make_shared<UIUpdater>(dir, url, name);
    SetDefaultUIUpdater(ui);
    common::coro::WaitOnPool(ui->AutoDownloadUI());
  });
}

}  // namespace zentra::component::updater
