#pragma once

// In-memory stand-ins for the desktop services, for headless tests: each
// records what it was asked and answers with what the test set.

#include <QFuture>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/platform.h"

namespace app::testing {

class FakeWindow final : public common::Window {
 public:
  using common::Window::Window;
  std::optional<common::WindowOptions> prepared;
  std::optional<bool> shown;  // none until shown or hidden
  std::optional<int> exitStatus;
  std::optional<common::ScreenArea> area;  // none: the screen is unknown
  std::optional<common::ScreenArea> availableArea() const override { return area; }

 protected:
  void prepare(const common::WindowOptions& options) override { prepared = options; }
  void showWindow() override { shown = true; }
  void hideWindow() override { shown = false; }
  std::optional<bool> visible() const override { return shown; }
  void exitProcess(int status) override { exitStatus = status; }
};

class FakeTray final : public common::Tray {
 public:
  void update(const models::TrayState& state) override {
    states.push_back(state);
    menu = common::trayMenu(state);
  }
  std::vector<models::TrayState> states;
  std::vector<common::TrayMenuItem> menu;
};

class FakeAutoLaunch final : public common::AutoLaunch {
 public:
  bool enabled = false;
  int changes = 0;

  bool isEnabled() const override { return enabled; }
  bool setEnabled(bool e) override {
    enabled = e;
    ++changes;
    return true;
  }
};

class FakeProxy final : public common::Proxy {
 public:
  QFuture<bool> stopProxy() override {
    ++stops;
    return QtFuture::makeReadyFuture(succeeds);
  }
  bool succeeds = true;
  int stops = 0;
};

class FakeMacOS final : public common::MacOS {
 public:
  QFuture<void> updateDns(bool restore) override {
    calls.push_back(restore);
    return QtFuture::makeReadyFuture();
  }
  std::vector<bool> calls;  // the restore flag of each call
};

class FakePicker final : public common::Picker {
 public:
  QFuture<std::optional<std::string>> saveFile(const std::string& fileName, const QByteArray& bytes) override {
    saved.emplace_back(fileName, bytes);
    return QtFuture::makeReadyFuture(chosenPath);
  }
  std::optional<std::string> chosenPath;  // none: the user cancels
  std::vector<std::pair<std::string, QByteArray>> saved;
};

}  // namespace app::testing
