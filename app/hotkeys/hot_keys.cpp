/*
 * Turns each new list of bound actions into backend registrations and routes key presses back to
 * the handlers. A list enters through `deliver`, is kept in `previous_`, and reaches the backend
 * through `apply` and `updateHotKeys`; a press comes back through the registered callback into
 * `handleHotKeyAction`. Suspending empties the backend but leaves `previous_` alone, which is what
 * lets `resume` rebuild the registrations.
 */
#include "app/hotkeys/hot_keys.h"

#include <QUuid>

namespace app::hotkeys {

HotKeyManager::HotKeyManager(HotKeyBackend& backend, HotKeyHandlers handlers, QObject* parent)
    : QObject(parent), backend_(backend), handlers_(std::move(handlers)) {}

void HotKeyManager::deliver(const std::vector<models::HotKeyAction>& actions) {
  if (previous_ && *previous_ == actions) return;
  // Stored before the suspended check, so `resume` finds the newest list.
  previous_ = actions;
  if (suspended_) return;
  apply();
}

void HotKeyManager::apply() {
  const std::vector<models::HotKeyAction> actions = previous_.value_or(std::vector<models::HotKeyAction>{});
  const QString error = updateHotKeys(actions);
  if (error != lastError_) {
    lastError_ = error;
    emit errorChanged(error);
  }
}

void HotKeyManager::suspend() {
  if (suspended_) return;
  suspended_ = true;
  backend_.unregisterAll();
  registered_.clear();
}

void HotKeyManager::resume() {
  if (!suspended_) return;
  suspended_ = false;
  if (previous_) apply();
}

QString HotKeyManager::updateHotKeys(const std::vector<models::HotKeyAction>& actions) {
  // Runs ahead of the support check, so an unsupported backend also ends with no registrations.
  backend_.unregisterAll();
  registered_.clear();
  if (QString reason = backend_.unsupportedReason(); !reason.isEmpty()) return reason;
  for (const models::HotKeyAction& a : actions) {
    if (!a.key || a.modifiers.empty()) continue;  // a bare key is stored, never grabbed
    HotKey key;
    key.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    key.key = static_cast<std::uint32_t>(*a.key);
    for (enums::KeyboardModifier m : a.modifiers) key.modifiers.push_back(m);
    // Copied by value into the callback, which outlives `a` and the list it refers to.
    const enums::HotAction action = a.action;
    if (QString error = backend_.registerKey(key, [this, action] { handleHotKeyAction(action); }); !error.isEmpty()) {
      return error;
    }
    registered_.push_back(std::move(key));
  }
  return {};
}

void HotKeyManager::handleHotKeyAction(enums::HotAction action) {
  // Calling an empty `std::function` throws, so a handler left unset is skipped.
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (action) {
    case enums::HotAction::start: call(handlers_.updateStart); break;
    case enums::HotAction::view: call(handlers_.updateVisible); break;
    case enums::HotAction::mode: call(handlers_.updateMode); break;
    case enums::HotAction::proxy: call(handlers_.updateSystemProxy); break;
    case enums::HotAction::tun: call(handlers_.updateTun); break;
  }
}

}  // namespace app::hotkeys
