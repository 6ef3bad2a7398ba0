/*
 * Backs a developer page: it reads and writes shared settings nodes, runs the test actions and
 * clears stored data on request. Setting changes come back through the nodes' changed signals,
 * while toasts, the snack bar and the clearing itself go through hooks given at construction.
 * clearData starts the clear hook and reports the outcome when its future ends. appDeveloperHooks
 * supplies the app's hooks, in which the secrets are removed after the preferences.
 */
#include "app/views/developer/developer_controller.h"

#include <QPointer>

#include <exception>

#include "app/common/base/secret_store.h"
#include "app/common/base/time_ago.h"
#include "app/common/utils.h"
#include "app/controller/app_controller.h"
#include "app/engine_config/config_generator.h"
#include "app/l10n/app_localizations.h"
#include "app/models/config.h"
#include "app/state/global_state.h"
#include "app/widgets/snack_bar.h"

namespace app::views::developer {
namespace {

// Rethrowing is how the stored exception's type is recovered. The pointer must not be null;
// clearData calls this inside a catch block, where current_exception() is set.
std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// The list is built once and lives until the program ends, so the reference stays valid. Clearing
// removes just the keys named here: a secret stored under a new key survives it unless the key is
// added.
const std::vector<std::string>& appSecretKeys() {
  static const std::vector<std::string> keys{"auth_token", "password", models::DAV::kPasswordKey,
                                             engine_config::kControllerSecretKey};
  return keys;
}

DeveloperController::DeveloperController(providers::ConfigField<models::AppSettingProps>& settings,
                                         providers::PatchKorvoConfig& korvo, providers::Logs& logs,
                                         DeveloperHooks hooks, QObject* parent)
    : QObject(parent), settings_(settings), korvo_(korvo), logs_(logs), hooks_(std::move(hooks)) {
  connect(&settings_, &common::StateNode::changed, this, &DeveloperController::changed);
  connect(&korvo_, &common::StateNode::changed, this, &DeveloperController::changed);
}

QString DeveloperController::logLevel() const { return QString::fromUtf8(enums::memberName(korvo_.value().logLevel)); }

QStringList DeveloperController::logLevels() const {
  QStringList out;
  for (enums::LogLevel level : enums::allMembers<enums::LogLevel>()) out.push_back(QString::fromUtf8(enums::memberName(level)));
  return out;
}

void DeveloperController::setDeveloperMode(bool on) {
  settings_.updateState([on](models::AppSettingProps s) {
    s.developerMode = on;
    return s;
  });
}

void DeveloperController::setOpenLogs(bool on) {
  settings_.updateState([on](models::AppSettingProps s) {
    s.openLogs = on;
    return s;
  });
}

void DeveloperController::chooseLogLevel(const QVariant& level) {
  if (!level.isValid() || level.isNull()) return;
  const std::string name = level.toString().toStdString();
  std::optional<enums::LogLevel> chosen;
  for (enums::LogLevel l : enums::allMembers<enums::LogLevel>()) {
    if (enums::memberName(l) == name) chosen = l;
  }
  // A name that matches no level leaves the optional empty, and the setting stays as it is.
  if (!chosen) return;
  korvo_.updateState([&](models::KorvoConfig c) {
    c.logLevel = *chosen;
    return c;
  });
}

void DeveloperController::messageTest() {
  if (hooks_.notify) hooks_.notify(l10n::appLocalizations().messageTestTip());
}

void DeveloperController::logsTest() {
  const auto& list = logs_.value();
  // The node may hold a null list, in which case there is nowhere to append.
  if (!list) return;
  for (int i = 0; i < kTestLines; ++i) {
    const std::string payload = "[" + std::to_string(i) + "]" + common::utils().generateRandomString();
    list->add(models::Log{enums::LogLevel::info, payload, common::showFull(common::DateTime::now())});
  }
}

void DeveloperController::clearData(const QVariant& confirmed) {
  if (!confirmed.isValid() || confirmed.isNull() || confirmed.toBool() != true || !hooks_.clear) return;
  // The pointer turns null when the controller is destroyed, so the snack lambda can be called
  // afterwards and show nothing.
  QPointer<DeveloperController> self(this);
  auto snack = [self](const QString& text, bool error) {
    if (self && self->hooks_.snackBar) self->hooks_.snackBar(text, error);
  };
  QFuture<void> cleared;
  // A hook that throws before it returns a future is turned into a failed future, so both kinds of
  // failure reach the one continuation below.
  try {
    cleared = hooks_.clear();
  } catch (...) {
    cleared = QtFuture::makeExceptionalFuture(std::current_exception());
  }
  // Taking the future as the parameter makes the continuation run after a failure too; one without
  // a parameter would be skipped.
  cleared.then(this, [snack](QFuture<void> done) {
    try {
      // The future has already finished, so this does not block; it rethrows a stored exception
      // into the catch below.
      done.waitForFinished();
      snack(QStringLiteral("缓存清理成功"), false);
    } catch (...) {
      snack(QStringLiteral("清理失败: ") + QString::fromStdString(failureText(std::current_exception())), true);
    }
  });
}

void showClearResult(const QString& text, bool error) {
  widgets::showSnack(text, error ? widgets::SnackTone::error : widgets::SnackTone::primary, error ? 0 : 2000, true);
}

DeveloperHooks appDeveloperHooks(controller::AppController& controller, state::GlobalState& global,
                                 std::function<void()> forgetSession) {
  DeveloperHooks hooks;
  // The hooks hold references to global and controller, so both must outlive each copy of them.
  hooks.notify = [&global](const QString& text) { global.showNotifier(text.toStdString()); };
  hooks.snackBar = showClearResult;
  hooks.clear = [&controller, forgetSession = std::move(forgetSession)] {
    // The secrets go only once the preferences are gone: a refused clear leaves everything as it was.
    return controller.handleClear().then([forgetSession] {
      // This continuation takes no argument, so it is skipped when handleClear's future fails, and
      // the exception passes on to the future that clearData reports.
      for (const std::string& key : appSecretKeys()) common::secretVault().remove(key);
      if (forgetSession) forgetSession();
    });
  };
  return hooks;
}

}  // namespace app::views::developer
