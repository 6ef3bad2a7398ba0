/*
 * Backs the hot-key screen with rows built from the stored bindings and a recorder that edits a
 * copy of one entry. `openRecorder` fills `recorder_`, key events change it, and `confirm` and
 * `remove` close it through `dismiss` before an entry goes to `updateOrAdd`. Nothing here writes
 * `stored_` directly: its change signal comes back as `rowsChanged`, which makes the QML read the
 * rows again. Whether `recorder_` holds a value is the one flag for an open recorder.
 */
#include "app/views/hotkey/hotkey_controller.h"

#include <QQmlEngine>
#include <QVariantMap>

#include <algorithm>

#include "app/hotkeys/key_labels.h"
#include "app/l10n/app_localizations.h"

namespace app::views::hotkey {
namespace {

QString text(const QString& key) { return l10n::appLocalizations().lookup(key); }

QString actionTitle(enums::HotAction action) {
  return text(QStringLiteral("action_") + QString::fromUtf8(enums::memberName(action)));
}

// Reverse of the name that `rows` puts under "action": QML hands that string back, and an unknown
// one gives nullopt.
std::optional<enums::HotAction> actionNamed(const QString& name) {
  for (enums::HotAction a : enums::allMembers<enums::HotAction>()) {
    if (name == QString::fromUtf8(enums::memberName(a))) return a;
  }
  return std::nullopt;
}

}  // namespace

models::HotKeyAction hotKeyActionOf(const std::vector<models::HotKeyAction>& stored, enums::HotAction action) {
  auto it = std::ranges::find_if(stored, [action](const models::HotKeyAction& a) { return a.action == action; });
  if (it != stored.end()) return *it;
  return models::HotKeyAction{action, std::nullopt, {}};
}

HotKeyController::HotKeyController(providers::ConfigField<std::vector<models::HotKeyAction>>& stored,
                                   HotKeyHooks hooks, QObject* parent)
    : QObject(parent), stored_(stored), hooks_(std::move(hooks)) {
  connect(&stored_, &common::StateNode::changed, this, &HotKeyController::rowsChanged);
  // The row texts and the unsupported note are looked up at each read, so a language change only
  // needs the signal both properties share.
  l10n::followLocale(this, &HotKeyController::rowsChanged);
}

HotKeyController::~HotKeyController() {
  // Releases the hold if the view goes while recording. Only the hook is told; no signal is
  // emitted from a half-destroyed object.
  if (recorder_ && hooks_.recording) hooks_.recording(false);
}

QVariantList HotKeyController::rows() const {
  QVariantList out;
  const QString none = text(QStringLiteral("noHotKey"));
  for (enums::HotAction a : enums::allMembers<enums::HotAction>()) {
    out.push_back(QVariantMap{{"action", QString::fromUtf8(enums::memberName(a))},
                              {"title", actionTitle(a)},
                              {"subtitle", hotkeys::bindingText(hotKeyActionOf(stored_.value(), a), none)}});
  }
  return out;
}

QString HotKeyController::unsupportedNote() const {
  // A hook that is not set counts as supported, the same as an empty reason.
  const QString reason = hooks_.unsupportedReason ? hooks_.unsupportedReason() : QString();
  if (reason.isEmpty()) return {};
  return text(QStringLiteral("hotkeyUnsupported")) + QStringLiteral(" (") + reason + u')';
}

QString HotKeyController::recorderTitle() const { return recorder_ ? actionTitle(recorder_->current().action) : QString(); }

QStringList HotKeyController::recordedModifiers() const {
  QStringList out;
  // Modifiers without a key show no caps, so the caps appear together with the key.
  if (!recorder_ || !recorder_->current().key) return out;
  for (enums::KeyboardModifier m : recorder_->current().modifiers) out << hotkeys::keyLabel(enums::physicalKeys(m).front());
  return out;
}

QString HotKeyController::recordedKey() const {
  if (!recorder_ || !recorder_->current().key) return {};
  return hotkeys::keyLabel(static_cast<std::uint32_t>(*recorder_->current().key));
}

void HotKeyController::openRecorder(const QString& action) {
  const auto a = actionNamed(action);
  if (!a) return;
  // Read before `emplace`, which makes `recorder_` set in either case. Opening again while open
  // swaps the working copy but does not report a second true, so one false on closing still
  // balances it.
  const bool opening = !recorder_;
  recorder_.emplace(hotKeyActionOf(stored_.value(), *a));
  if (opening && hooks_.recording) hooks_.recording(true);
  emit recorderChanged();
}

void HotKeyController::keyPressed(quint32 nativeScanCode) {
  // Signals only when the recorder reports a change, so a press that alters nothing does not make
  // QML read the labels again.
  if (recorder_ && recorder_->pressScanCode(nativeScanCode)) emit recorderChanged();
}

void HotKeyController::keyReleased(quint32 nativeScanCode) {
  if (recorder_) recorder_->releaseScanCode(nativeScanCode);
}

void HotKeyController::confirm() {
  if (!recorder_) return;
  // Copied first, because `dismiss` destroys the recorder that `current()` refers to.
  const models::HotKeyAction recorded = recorder_->current();
  dismiss();
  // The check runs against the whole stored list, the action's own entry included: confirming an
  // unchanged binding is answered as a conflict and stores nothing.
  switch (hotkeys::checkRecorded(recorded, stored_.value())) {
    case hotkeys::ConfirmResult::incomplete:
      if (hooks_.showTip) hooks_.showTip(text(QStringLiteral("inputCorrectHotkey")));
      return;
    case hotkeys::ConfirmResult::conflict:
      if (hooks_.showTip) hooks_.showTip(text(QStringLiteral("hotkeyConflict")));
      return;
    case hotkeys::ConfirmResult::store:
      if (hooks_.updateOrAdd) hooks_.updateOrAdd(recorded);
      return;
  }
}

void HotKeyController::remove() {
  if (!recorder_) return;
  const enums::HotAction action = recorder_->current().action;
  dismiss();
  // The entry is kept with an empty key rather than erased; `rows` shows it like an action that
  // was never bound.
  if (hooks_.updateOrAdd) hooks_.updateOrAdd(models::HotKeyAction{action, std::nullopt, {}});
}

void HotKeyController::dismiss() {
  if (!recorder_) return;
  // Reset before the hook and the signal, so whoever reacts to them already sees `recording()` as
  // false. The check above makes a second call do nothing, which keeps the hook's true and false
  // paired.
  recorder_.reset();
  if (hooks_.recording) hooks_.recording(false);
  emit recorderChanged();
}

void registerHotKeyView() {
  // The static's initialiser runs once per process, so repeated calls do not register the type
  // again.
  static const bool registered = [] {
    qmlRegisterUncreatableType<HotKeyController>("Quarn.Views.HotKeyKit", 1, 0, "HotKeyController", "from the app");
    return true;
  }();
  (void)registered;
}

}  // namespace app::views::hotkey
