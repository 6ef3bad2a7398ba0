#pragma once

// Runs the user's script over the engine configuration in a JavaScript
// engine of its own on a background worker. The configuration goes in as a
// value (parsed from its JSON text inside the engine), never as script text.

#include <QFuture>

#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace app::common {
class Scheduler;
}

namespace app::engine_config {

inline constexpr std::chrono::milliseconds kScriptBound{10000};

/// The script defines `main(config)`, which returns the rewritten
/// configuration (an object), or nothing to keep it unchanged. Fails with the
/// script's error text, when `main` is missing or returns something other
/// than an object, or when the script runs longer than `bound` (it is
/// interrupted). The bound runs on `scheduler`'s timers.
QFuture<std::expected<nlohmann::ordered_json, std::string>> evaluateScript(
    const std::string& script, const nlohmann::ordered_json& config, common::Scheduler& scheduler,
    std::chrono::milliseconds bound = kScriptBound);

}  // namespace app::engine_config
