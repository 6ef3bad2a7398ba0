#pragma once

// The developer page's state: the developer-mode and log-stream switches,
// the engine's log level, the toast and log-list tests, and the clearing of
// every stored preference and of the secrets the app keeps.

#include <QFuture>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

#include "app/providers/app.h"
#include "app/providers/config.h"

namespace app::views::developer {

struct DeveloperHooks {
  /// A toast.
  std::function<void(const QString& text)> notify{};
  /// The snack bar after a clear: `error` false on the primary colour for 2 s, true on the error colour.
  std::function<void(const QString& text, bool error)> snackBar{};
  /// Removes every stored preference and the app's secrets, and puts the default settings in force.
  std::function<QFuture<void>()> clear{};
};

class DeveloperController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY changed)
  Q_PROPERTY(bool openLogs READ openLogs NOTIFY changed)
  Q_PROPERTY(QString logLevel READ logLevel NOTIFY changed)
  Q_PROPERTY(QStringList logLevels READ logLevels CONSTANT)

 public:
  static constexpr int kTestLines = 1000;

  DeveloperController(providers::ConfigField<models::AppSettingProps>& settings, providers::PatchKorvoConfig& korvo,
                      providers::Logs& logs, DeveloperHooks hooks, QObject* parent = nullptr);

  bool developerMode() const { return settings_.value().developerMode; }
  bool openLogs() const { return settings_.value().openLogs; }
  QString logLevel() const;
  QStringList logLevels() const;

  Q_INVOKABLE void setDeveloperMode(bool on);
  Q_INVOKABLE void setOpenLogs(bool on);
  /// The options dialog's answer: undefined (dismissed) changes nothing; a level is written even when it is the current one.
  Q_INVOKABLE void chooseLogLevel(const QVariant& level);
  Q_INVOKABLE void messageTest();
  /// Appends 1000 info lines "[0]…" to "[999]…" to the log list in place, as the app's own lines go.
  Q_INVOKABLE void logsTest();
  /// Does nothing.
  Q_INVOKABLE void crashTest() {}
  /// The confirmation's answer: only true clears.
  Q_INVOKABLE void clearData(const QVariant& confirmed);

 signals:
  void changed();

 private:
  providers::ConfigField<models::AppSettingProps>& settings_;
  providers::PatchKorvoConfig& korvo_;
  providers::Logs& logs_;
  DeveloperHooks hooks_;
};

/// Makes a controller for each developer page; the page owns it.
class DeveloperPages final : public QObject {
  Q_OBJECT

 public:
  DeveloperPages(providers::ConfigField<models::AppSettingProps>& settings, providers::PatchKorvoConfig& korvo,
                 providers::Logs& logs, DeveloperHooks hooks, QObject* parent = nullptr)
      : QObject(parent), settings_(settings), korvo_(korvo), logs_(logs), hooks_(std::move(hooks)) {}
  Q_INVOKABLE QObject* create(QObject* page) { return new DeveloperController(settings_, korvo_, logs_, hooks_, page); }

 private:
  providers::ConfigField<models::AppSettingProps>& settings_;
  providers::PatchKorvoConfig& korvo_;
  providers::Logs& logs_;
  DeveloperHooks hooks_;
};

/// The secret-store entries the app makes: the panel session, the
/// remembered password, the WebDAV password and the controller's secret.
const std::vector<std::string>& appSecretKeys();

}  // namespace app::views::developer

namespace app::controller {
class AppController;
}
namespace app::state {
class GlobalState;
}

namespace app::views::developer {

/// Clear Data's outcome on the app's snack bar, floating: the success on the
/// theme's primary colour for 2 s, a failure on its error colour for the
/// bar's default time.
void showClearResult(const QString& text, bool error);

/// The hooks over the app controller, the global state's toasts and the snack bar;
/// `forgetSession` drops the panel session the running app holds in memory.
DeveloperHooks appDeveloperHooks(controller::AppController& controller, state::GlobalState& global,
                                 std::function<void()> forgetSession = {});

}  // namespace app::views::developer
