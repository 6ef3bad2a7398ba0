#pragma once

// System-wide hot keys: the manager keeps the registrations of a grab
// backend in step with the settings' list of bound actions, and runs the
// app's action when a bound combination is pressed. Only actions with a key
// and at least one modifier are registered.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/config.h"

namespace app::hotkeys {

/// One registration: a new UUID v4 per registration, the key, the modifiers, scope "system".
struct HotKey {
  std::string identifier;
  std::uint32_t key = 0;
  std::vector<enums::KeyboardModifier> modifiers;
  std::string scope = "system";
};

/// The platform's global hot-key service.
class HotKeyBackend {
 public:
  virtual ~HotKeyBackend() = default;
  /// Empty when hot keys work here; else why not (no display, Wayland, ...).
  virtual QString unsupportedReason() const = 0;
  /// Grabs the combination; the error text, empty on success. `pressed` runs on key-down.
  virtual QString registerKey(const HotKey& key, std::function<void()> pressed) = 0;
  virtual void unregisterAll() = 0;
};

/// What the bound actions do (the app controller's operations).
struct HotKeyHandlers {
  std::function<void()> updateStart;
  std::function<void()> updateVisible;
  std::function<void()> updateMode;
  std::function<void()> updateSystemProxy;
  std::function<void()> updateTun;
};

class HotKeyManager final : public QObject {
  Q_OBJECT

 public:
  HotKeyManager(HotKeyBackend& backend, HotKeyHandlers handlers, QObject* parent = nullptr);

  /// A delivery of the settings' list: registrations are replaced when it differs
  /// from the previous one (always on the first delivery).
  void deliver(const std::vector<models::HotKeyAction>& actions);
  /// Replaces every registration; the first failure ends it with its text (the ones made stay).
  QString updateHotKeys(const std::vector<models::HotKeyAction>& actions);
  void handleHotKeyAction(enums::HotAction action);

  /// Releases every system-wide shortcut until `resume`, so that keys typed
  /// meanwhile (while a combination is recorded) reach no bound action. A
  /// delivery while suspended is kept and registered by `resume`.
  void suspend();
  /// Registers the last delivered list again; nothing when not suspended.
  void resume();
  bool suspended() const { return suspended_; }

  /// The registrations made by the last update.
  const std::vector<HotKey>& registered() const { return registered_; }
  /// The last update's outcome: empty, the backend's unsupported reason, or a registration error.
  const QString& lastError() const { return lastError_; }

 signals:
  void errorChanged(const QString& error);

 private:
  /// Registers the last delivered list and reports a changed outcome.
  void apply();

  HotKeyBackend& backend_;
  HotKeyHandlers handlers_;
  std::optional<std::vector<models::HotKeyAction>> previous_;
  std::vector<HotKey> registered_;
  QString lastError_;
  bool suspended_ = false;
};

/// The X11 form: XCB key grabs on the root window of Qt's own display
/// connection. On any other platform (Wayland, offscreen, none) it reports itself unsupported.
std::unique_ptr<HotKeyBackend> makeX11Backend();

}  // namespace app::hotkeys
