#pragma once

// Settings screens over a real preference file: the settings notifiers of a
// fresh record, saved 600 ms after the last change (on a virtual clock) to
// a JSON preference file in a directory of the test's own.

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

#include "app/common/function.h"
#include "app/common/preferences.h"
#include "app/common/test_application.h"
#include "app/l10n/app_localizations.h"
#include "app/providers/preferences_saver.h"
#include "app/providers/providers.h"
#include "app/testing/event_loop.h"

namespace app::testing {

class SettingsFileFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { l10n::AppLocalizations::load({"en", std::nullopt, std::nullopt}); }

  /// The stored "config" record as the file holds it; null while nothing is saved.
  nlohmann::json storedConfig() const {
    QFile f(path());
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    const nlohmann::json file = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
    if (!file.is_object() || !file.contains("config")) return nullptr;
    const nlohmann::json& config = file["config"];
    return config.is_string() ? nlohmann::json::parse(config.get<std::string>(), nullptr, false) : config;
  }
  /// Past the save's debounce.
  void saved() { advance(clock, std::chrono::milliseconds(600)); }
  QString path() const { return dir.filePath("shared_preferences.json"); }

  common::TestApplication qt;
  QTemporaryDir dir;
  common::Preferences preferences{std::make_shared<common::JsonFilePreferenceStore>(path().toStdString())};
  common::ManualScheduler clock;
  common::Debouncer debouncer{clock};
  state::GlobalState global{state::Services{}};
  providers::AppProviders providers{global};
  providers::PreferencesSaver saver{providers.state, global, debouncer, preferences};
};

}  // namespace app::testing
