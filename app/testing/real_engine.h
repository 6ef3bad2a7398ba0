#pragma once

// The app controller over the real engine program, for the tests that run
// it: a fresh home, settings in memory, a virtual clock and the engine's
// "config.json" written with a mixed port on a free loopback port.
// Header only: the test that includes it links the controller and the engine link.

#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/path.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/controller/app_controller.h"
#include "app/controller/engine.h"
#include "app/core/test_support.h"
#include "app/providers/providers.h"
#include "app/state/global_state.h"
#include "app/testing/event_loop.h"

namespace app::testing {

class RealEngineApp {
 public:
  /// `program` is the engine's path; `configRest` the members of the engine's
  /// configuration after "mixed-port" (e.g. `"rule":["MATCH,DIRECT"]`);
  /// `prepare` adjusts the global state before the providers read it.
  RealEngineApp(const std::string& program, std::string configRest,
                const std::function<void(state::GlobalState&)>& prepare = {})
      : link(paths, clock, program, [this, rest = std::move(configRest)](const models::KorvoConfig& overlay) {
          if (writer) return writer(overlay);
          std::ofstream(std::filesystem::path(home.path().toStdString()) / "config.json")
              << R"({"mixed-port":)" << mixed << "," << rest << "}";
          return QtFuture::makeReadyFuture(std::string());
        }),
        engine(link.controller),
        global(services()) {
    global.appState = models::AppState::initial(models::Brightness::light, 14);
    global.config.appSetting.testUrl = "http://127.0.0.1:9/t";
    // The written configuration stands for that of a current profile (with
    // none, the app sets up nothing that listens).
    models::Profile profile;
    profile.id = "real-engine";
    global.config.profiles.push_back(profile);
    global.config.currentProfileId = profile.id;
    if (prepare) prepare(global);
    providers = std::make_unique<providers::AppProviders>(global);
    controller = std::make_unique<controller::AppController>(
        global, *providers, engine, clock, controller::ControllerHooks{.exitApp = [this](int code) { status = code; }});
    // As the app wires it: a change of the live settings pushes them to the engine.
    QObject::connect(&providers->state.updateParams, &common::StateNode::changed, controller.get(),
                     [c = controller.get()] { c->updateKorvoConfigDebounce(); });
  }

  /// Runs the loop, the virtual clock moving on while the real engine
  /// answers, until `done` holds or 20 s of real time pass; whether it held.
  bool until(const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    return core::testing::waitUntil(
        [&] {
          advance(clock, 20ms);
          return done();
        },
        20s);
  }

  /// Starts the engine's server, then the app's start-up: "" once it has
  /// finished, else what failed.
  std::string start() {
    const std::string served = link.service.initServer();
    if (!served.empty()) return "the engine did not start: " + served;
    QFuture<void> started = controller->init();
    if (!until([&] { return started.isFinished(); })) return "the start-up did not finish";
    try {
      started.waitForFinished();
    } catch (const std::exception& e) {
      return std::string("the start-up failed: ") + e.what();
    }
    return "";
  }

  /// The full exit: the status it gave (none when it did not end), and
  /// whether the engine's process is gone after it.
  std::pair<std::optional<int>, bool> exit() {
    const long pid = link.service.enginePid();
    controller->handleExit();
    until([&] { return status.has_value(); });
    return {status, until([&] { return core::testing::processGone(pid); })};
  }

  /// When set, writes "config.json" in place of the fixed text (the real
  /// generator, for instance).
  std::function<QFuture<std::string>(const models::KorvoConfig&)> writer;
  common::TestApplication qt;
  QTemporaryDir home;
  common::ManualScheduler clock;
  common::Preferences preferences{std::make_shared<common::MemoryPreferenceStore>()};
  common::AppPath paths{common::AppDirs{home.path().toStdString(), home.path().toStdString(), home.path().toStdString()}};
  const quint16 mixed = freePort();
  core::testing::EngineLink link;
  controller::CoreEngine engine;
  state::GlobalState global;
  std::unique_ptr<providers::AppProviders> providers;
  std::unique_ptr<controller::AppController> controller;
  std::optional<int> status;

  /// A loopback port nothing listens on (once the probe is closed).
  static quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }

 private:
  state::Services services() {
    state::Services s;
    s.scheduler = &clock;
    s.preferences = &preferences;
    s.paths = &paths;
    s.core = &engine;
    s.appVersion = "1.2.3";
    return s;
  }
};

}  // namespace app::testing
