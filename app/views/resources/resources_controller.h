#pragma once

// The geodata resources view's state: the four database rows with each
// file's size and age and its download address, the address edit (stored
// in the kernel-settings overlay, in force at the next apply) and the sync,
// which asks the engine to download the file again.

#include <QFuture>
#include <QObject>
#include <QVariantList>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "app/models/common.h"
#include "app/models/core.h"
#include "app/providers/config.h"

namespace app::views::resources {

/// One row: its title (also the type sent to the engine), the key of its
/// address in "geox-url" and the file's name in the home directory.
struct GeoItem {
  const char* label;
  const char* key;
  const char* fileName;
};

/// GEOIP, GEOSITE, MMDB and ASN, in this order.
const std::array<GeoItem, 4>& geoItems();

/// The size and age of `path`; none when it cannot be read (above all when missing).
std::optional<models::FileInfo> geoFileInfo(const std::string& path);

struct ResourcesHooks {
  /// The home directory the engine reads its databases from.
  std::function<std::string()> homeDir{};
  /// The engine's answer to "updateGeoData": its error text, empty on success;
  /// fails when no answer comes.
  std::function<QFuture<std::string>(const models::UpdateGeoDataParams&)> updateGeoData{};
  /// Runs `job` under the app's guarded run: a failure is logged and shown as a message under "tip".
  std::function<QFuture<bool>(std::function<QFuture<void>()> job)> safeRun{};
  /// A message dialog with `title`; its answer is not used.
  std::function<void(const QString& message, const QString& title)> showMessage{};
};

class ResourcesController final : public QObject {
  Q_OBJECT
  /// Per row: {label, key, fileName, url, info (empty when unknown), updating}.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)

 public:
  ResourcesController(providers::PatchKorvoConfig& korvo, ResourcesHooks hooks, QObject* parent = nullptr);

  QVariantList rows() const;
  bool isUpdating(int row) const { return row >= 0 && row < 4 && updating_[static_cast<std::size_t>(row)]; }
  /// The row's address now.
  QString url(int row) const;

  /// What the address dialog opens with: {title, url, defaultValue, reset (offered)}.
  Q_INVOKABLE QVariantMap editDialog(int row) const;
  /// The dialog's answer: undefined (dismissed) and the current address change
  /// nothing; an address that is no http, https or ftp link shows "Invalid url".
  Q_INVOKABLE void submitUrl(int row, const QVariant& answer);
  /// Downloads the row's file through the engine.
  Q_INVOKABLE void sync(int row);

 signals:
  void rowsChanged();

 private:
  providers::PatchKorvoConfig& korvo_;
  ResourcesHooks hooks_;
  std::array<bool, 4> updating_{};
};

/// Makes a controller for each resources page; the page owns it.
class ResourcesPages final : public QObject {
  Q_OBJECT

 public:
  ResourcesPages(providers::PatchKorvoConfig& korvo, ResourcesHooks hooks, QObject* parent = nullptr)
      : QObject(parent), korvo_(korvo), hooks_(std::move(hooks)) {}
  Q_INVOKABLE QObject* create(QObject* page) { return new ResourcesController(korvo_, hooks_, page); }

 private:
  providers::PatchKorvoConfig& korvo_;
  ResourcesHooks hooks_;
};

}  // namespace app::views::resources

namespace app::controller {
class AppController;
}
namespace app::core {
class CoreService;
}
namespace app::state {
class GlobalState;
}

namespace app::views::resources {

/// The hooks over the engine link, the app controller and the global dialogs.
ResourcesHooks appResourcesHooks(core::CoreService& service, controller::AppController& controller,
                                 state::GlobalState& global);

}  // namespace app::views::resources
