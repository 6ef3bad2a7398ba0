#pragma once

// Helpers of the engine-link tests: waiting on the event loop, and the app
// log seen by a test.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/common/print.h"
#include "app/common/scheduler.h"
#include "app/common/path.h"
#include "app/core/controller.h"
#include "app/core/service.h"

namespace app::core::testing {

/// Runs the event loop until `done` holds or `limit` passes (real time); whether it held.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

/// The future's result once it has finished; a future still pending after
/// 30 s of real time fails the test instead of blocking it.
template <class T>
T await(QFuture<T> f) {
  if (!waitUntil([&] { return f.isFinished(); })) throw std::runtime_error("the future did not finish within 30 s");
  return f.result();
}

/// The same for a future without a value: rethrows its failure.
inline void await(QFuture<void> f) {
  if (!waitUntil([&] { return f.isFinished(); })) throw std::runtime_error("the future did not finish within 30 s");
  f.waitForFinished();
}

/// A fresh directory under the temporary directory; it goes when the
/// program that made it exits (a forked child's exit leaves it).
inline std::string freshDir(const std::string& name) {
  struct Made {
    std::mutex mu;
    std::vector<std::pair<std::filesystem::path, pid_t>> dirs;
  };
  static Made* made = [] {
    auto* m = new Made();
    std::atexit([] {
      std::lock_guard lock(made->mu);
      for (const auto& [dir, by] : made->dirs) {
        std::error_code ignored;
        if (by == getpid()) std::filesystem::remove_all(dir, ignored);
      }
    });
    return m;
  }();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quarn-core-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  std::lock_guard lock(made->mu);
  made->dirs.emplace_back(dir, getpid());
  return dir.string();
}

/// A file's whole content ("" when it does not read).
inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A fresh directory of stand-ins for the geodata files that the engine's initialisation copies.
inline std::string fakeGeoAssets() {
  const std::string dir = freshDir("assets");
  for (const char* geo : kGeoFiles) std::ofstream(std::filesystem::path(dir) / geo) << "geo";
  return dir;
}

/// An engine program behind a link of the test's own: the socket in a fresh
/// private directory, the timers on `clock`, the geodata from stand-ins, and
/// "config.json" written by `writeConfig` (none writes nothing).
struct EngineLink {
  EngineLink(const common::AppPath& paths, common::Scheduler& clock, const std::string& program,
             std::function<QFuture<std::string>(const models::KorvoConfig&)> writeConfig = {})
      : service(serviceOptions(program, clock)), controller(service, controllerOptions(paths, std::move(writeConfig))) {}
  ~EngineLink() { controller.shutdown(); }

  static CoreServiceOptions serviceOptions(const std::string& program, common::Scheduler& clock) {
    CoreServiceOptions s;
    s.corePath = program;
    s.socketDir = freshDir("sock") + "/link";
    s.scheduler = &clock;
    return s;
  }
  static CoreControllerOptions controllerOptions(const common::AppPath& paths,
                                                 std::function<QFuture<std::string>(const models::KorvoConfig&)> w) {
    CoreControllerOptions c;
    c.paths = &paths;
    c.assetsDir = fakeGeoAssets();
    c.exitApp = [](int) {};
    c.writeConfig = std::move(w);
    return c;
  }

  CoreService service;
  CoreController controller;
};

/// Moves the virtual clock and lets the loop run what its timers started.
inline void advance(common::ManualScheduler& clock, std::chrono::milliseconds d) {
  clock.advance(d);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

/// Whether a process with this id is gone (reaped).
inline bool processGone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0; }

/// Keeps the app's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    common::commonPrint().setReceiver([this](const models::Log& log) {
      std::lock_guard lock(mu_);
      lines_.push_back(log);
    });
  }
  ~LogCapture() { common::commonPrint().setReceiver({}); }
  bool has(const std::string& part, enums::LogLevel level) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.logLevel == level && l.payload.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool hasAny(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.payload.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<models::Log> lines_;
};

}  // namespace app::core::testing
