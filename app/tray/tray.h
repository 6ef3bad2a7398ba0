#pragma once

// The tray icon: a QSystemTrayIcon whose context menu is rebuilt from the
// tray state (`common::trayMenu`), with its labels localised and each item
// bound to the app's action. A left click shows the window; a right click
// pops the menu up. The menu is built as plain entries first, so that what
// it holds can be checked without a tray host.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "app/common/platform.h"
#include "app/models/selector.h"

class QMenu;
class QSystemTrayIcon;

namespace app::tray {

/// The proxy environment line for the mixed port: "export all_proxy=http://127.0.0.1:<port>".
QString copyEnvText(std::int64_t port);

/// The label of a menu entry in the current language.
QString labelOf(const common::TrayMenuItem& item);

/// One entry as the menu shows it.
struct TrayEntry {
  enum class Kind { normal, checkbox, separator };
  Kind kind = Kind::normal;
  QString label;
  bool checked = false;
  bool disabled = false;  // separators
  common::TrayMenuItem::Action action = common::TrayMenuItem::Action::separator;

  bool operator==(const TrayEntry&) const = default;
};

/// The whole menu of a state, labelled.
std::vector<TrayEntry> trayEntries(const models::TrayState& state);

/// What the menu's items do.
struct TrayHandlers {
  std::function<void()> show;
  std::function<void()> updateTun;
  std::function<void()> updateSystemProxy;
  std::function<void()> updateAutoLaunch;
  std::function<void(const QString&)> copy;  // the clipboard; QGuiApplication's when none
  std::function<void()> exit;
  /// Rendering made active for a moment after a menu click.
  std::function<void()> activeRender;
};

class SystemTray final : public QObject, public common::Tray {
  Q_OBJECT

 public:
  /// Null when the app has no widget application (QSystemTrayIcon and QMenu need one).
  static std::unique_ptr<SystemTray> create(TrayHandlers handlers);
  ~SystemTray() override;

  void update(const models::TrayState& state) override;

  /// The menu last handed over, for tests and the pop-up.
  QMenu* menu() const { return menu_.get(); }
  const std::vector<TrayEntry>& entries() const { return entries_; }
  QSystemTrayIcon* icon() const { return icon_.get(); }
  /// Runs the action of entry `index` as a click would.
  void trigger(std::size_t index);

 private:
  explicit SystemTray(TrayHandlers handlers);
  void run(common::TrayMenuItem::Action action);

  TrayHandlers handlers_;
  models::TrayState state_;
  std::vector<TrayEntry> entries_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace app::tray
