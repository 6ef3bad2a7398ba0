#pragma once

// The hot-key screen's state: one row per action with its binding, the note
// shown when global hot keys cannot work here, and the recorder dialog's
// working copy with its confirm and remove steps. The QML only forwards key
// events and taps.

#include <QObject>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <optional>

#include "app/hotkeys/recorder.h"
#include "app/providers/config.h"

namespace app::views::hotkey {

struct HotKeyHooks {
  /// Stores one entry in place of the stored one of its kind (the app controller's).
  std::function<void(const models::HotKeyAction&)> updateOrAdd;
  /// The message dialog titled "tip".
  std::function<void(const QString& message)> showTip;
  /// Why global hot keys cannot work here; empty when they can.
  std::function<QString()> unsupportedReason;
  /// True when the recorder opens, false however it closes: the system-wide
  /// shortcuts are released in between.
  std::function<void(bool recording)> recording;
};

/// The stored entry of `action` (the first), else one with no key and no modifiers.
models::HotKeyAction hotKeyActionOf(const std::vector<models::HotKeyAction>& stored, enums::HotAction action);

class HotKeyController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  Q_PROPERTY(QString unsupportedNote READ unsupportedNote NOTIFY rowsChanged)
  Q_PROPERTY(bool recording READ recording NOTIFY recorderChanged)
  Q_PROPERTY(QString recorderTitle READ recorderTitle NOTIFY recorderChanged)
  Q_PROPERTY(QStringList recordedModifiers READ recordedModifiers NOTIFY recorderChanged)
  Q_PROPERTY(QString recordedKey READ recordedKey NOTIFY recorderChanged)

 public:
  HotKeyController(providers::ConfigField<std::vector<models::HotKeyAction>>& stored, HotKeyHooks hooks,
                   QObject* parent = nullptr);
  ~HotKeyController() override;

  /// Per action in order: {action (name), title, subtitle}.
  QVariantList rows() const;
  /// The unsupported note in the current language, with the backend's reason; empty when supported.
  QString unsupportedNote() const;

  bool recording() const { return recorder_.has_value(); }
  QString recorderTitle() const;
  /// The labels of the working copy's modifiers (their first keys), in order.
  QStringList recordedModifiers() const;
  /// The label of the working copy's key; empty while it has none.
  QString recordedKey() const;
  const std::optional<hotkeys::KeyRecorder>& recorder() const { return recorder_; }

  /// Opens the recorder on the stored entry of the action (its name).
  Q_INVOKABLE void openRecorder(const QString& action);
  /// Key events of the recorder: presses and repeats, and releases, by native scan code.
  Q_INVOKABLE void keyPressed(quint32 nativeScanCode);
  Q_INVOKABLE void keyReleased(quint32 nativeScanCode);
  /// Closes the recorder and stores the working copy unless it is incomplete or taken (then a tip says so).
  Q_INVOKABLE void confirm();
  /// Closes the recorder and stores an entry of its kind with no key and no modifiers.
  Q_INVOKABLE void remove();
  /// Closes the recorder storing nothing (a tap outside).
  Q_INVOKABLE void dismiss();

 signals:
  void rowsChanged();
  void recorderChanged();

 private:
  providers::ConfigField<std::vector<models::HotKeyAction>>& stored_;
  HotKeyHooks hooks_;
  std::optional<hotkeys::KeyRecorder> recorder_;
};

/// Registers the module's C++ types and its QML import path.
void registerHotKeyView();

}  // namespace app::views::hotkey
