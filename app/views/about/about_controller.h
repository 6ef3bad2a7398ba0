#pragma once

// The about page's state: the version badge, the manual update check, and
// the hidden way into developer mode: five taps, each within 1 s of the
// one before, on the badge or the description.

#include <QFuture>
#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/common/scheduler.h"
#include "app/providers/config.h"

namespace app::views::about {

struct AboutHooks {
  /// A toast.
  std::function<void(const QString& text)> notify{};
  /// The update check under the app's guarded run, its result handled with the messages shown.
  std::function<QFuture<void>()> checkUpdate{};
};

class AboutController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(int tapCount READ tapCount NOTIFY tapCountChanged)

 public:
  static constexpr int kTaps = 5;
  static constexpr std::chrono::milliseconds kTapWindow{1000};

  AboutController(providers::ConfigField<models::AppSettingProps>& settings, common::Scheduler& scheduler,
                  std::string version, AboutHooks hooks, QObject* parent = nullptr);
  /// A pending reset timer is cancelled.
  ~AboutController() override;

  /// "v" and the version.
  QString versionText() const { return QStringLiteral("v") + QString::fromStdString(version_); }
  int tapCount() const { return taps_; }
  bool resetPending() const { return timer_.has_value(); }

  /// One tap in the badge or the description.
  Q_INVOKABLE void handleTap();
  Q_INVOKABLE void checkUpdate();

 signals:
  void tapCountChanged();

 private:
  void resetCounter();
  void enable();

  providers::ConfigField<models::AppSettingProps>& settings_;
  common::Scheduler& scheduler_;
  std::string version_;
  AboutHooks hooks_;
  int taps_ = 0;
  std::optional<common::Scheduler::TimerId> timer_;
};

/// Makes a controller for each about page; the page owns it.
class AboutPages final : public QObject {
  Q_OBJECT

 public:
  AboutPages(providers::ConfigField<models::AppSettingProps>& settings, common::Scheduler& scheduler,
             std::string version, AboutHooks hooks, QObject* parent = nullptr)
      : QObject(parent), settings_(settings), scheduler_(scheduler), version_(std::move(version)),
        hooks_(std::move(hooks)) {}
  Q_INVOKABLE QObject* create(QObject* page) {
    return new AboutController(settings_, scheduler_, version_, hooks_, page);
  }

 private:
  providers::ConfigField<models::AppSettingProps>& settings_;
  common::Scheduler& scheduler_;
  std::string version_;
  AboutHooks hooks_;
};

}  // namespace app::views::about

namespace app::controller {
class AppController;
}
namespace app::state {
class GlobalState;
}

namespace app::views::about {

/// The hooks over the app controller: `fetch` gives the update record (none
/// when up to date or unreadable), which the controller's handler shows.
AboutHooks appAboutHooks(controller::AppController& controller, state::GlobalState& global,
                         std::function<QFuture<std::optional<nlohmann::ordered_json>>()> fetch);

}  // namespace app::views::about
