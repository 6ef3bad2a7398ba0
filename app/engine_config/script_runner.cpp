/*
 * Evaluates a script's main over a JSON copy of the configuration, with a time limit enforced from
 * outside the worker. evaluateScript arms a timer, serialises the configuration and hands both
 * texts to run on a pool thread. The two sides share one Watch, whose mutex orders the engine's
 * registration, its interruption and its end. A finished run makes the timer do nothing, and a
 * timer that fires first keeps the script from starting. The continuation on the application's
 * thread cancels the timer and passes the outcome on.
 */
#include "app/engine_config/script_runner.h"

#include <QJSEngine>
#include <QtConcurrent/QtConcurrent>

#include <memory>
#include <mutex>

#include "app/common/base/bounded_json.h"
#include "app/common/scheduler.h"

namespace app::engine_config {
namespace {

using nlohmann::ordered_json;
using Outcome = std::expected<ordered_json, std::string>;

/// The worker's engine, reachable by the bound's timer on the event loop.
struct Watch {
  std::mutex mu;
  // Points into run's stack frame, so it is set only while that engine is alive.
  QJSEngine* engine = nullptr;
  bool finished = false;
  bool interrupted = false;
};

// Prefers the engine's pending exception to the value; catchError also clears it.
std::string errorText(QJSEngine& engine, const QJSValue& value) {
  if (engine.hasError()) return engine.catchError().toString().toStdString();
  return value.toString().toStdString();
}

Outcome run(const std::string& script, const std::string& configText, Watch& watch, std::chrono::milliseconds bound) {
  QJSEngine engine;
  {
    std::lock_guard lock(watch.mu);
    // The bound counts from evaluateScript, so it can expire while the task still waits for a
    // thread.
    if (watch.interrupted) {
      return std::unexpected("the script ran longer than " + std::to_string(bound.count()) + " ms and was stopped");
    }
    watch.engine = &engine;
  }
  // Asked before the error checks, so that an interrupted script reports the time limit and not
  // the engine's own error.
  auto stopped = [&]() -> std::optional<std::string> {
    std::lock_guard lock(watch.mu);
    if (!watch.interrupted) return std::nullopt;
    return "the script ran longer than " + std::to_string(bound.count()) + " ms and was stopped";
  };
  // Wrapping the steps in a lambda brings each early return to the clean-up below.
  auto outcome = [&]() -> Outcome {
    // The program's value is the binding `main` of the script's own scope (a
    // function declaration or a top-level const both count). Only this fixed
    // line is added to the script's text; the configuration is a value.
    const QString program = QString::fromStdString(script) +
                            QStringLiteral("\n;(typeof main === 'function' ? main : undefined)\n");
    // The script's top-level code runs here. The line break before the added line keeps a closing
    // // comment from swallowing it.
    const QJSValue main = engine.evaluate(program, QStringLiteral("script.js"));
    if (auto s = stopped()) return std::unexpected(*s);
    if (main.isError() || engine.hasError()) return std::unexpected(errorText(engine, main));
    if (!main.isCallable()) return std::unexpected("the script defines no function main");
    QJSValue json = engine.globalObject().property(QStringLiteral("JSON"));
    const QJSValue value = json.property(QStringLiteral("parse"))
                               .callWithInstance(json, {QJSValue(QString::fromStdString(configText))});
    if (value.isError() || engine.hasError()) return std::unexpected(errorText(engine, value));
    const QJSValue result = main.call({value});
    if (auto s = stopped()) return std::unexpected(*s);
    if (result.isError() || engine.hasError()) return std::unexpected(errorText(engine, result));
    if (result.isUndefined() || result.isNull()) return ordered_json();  // main returned nothing
    // Arrays and functions count as objects too, so they are ruled out separately: [1, 2] gives
    // "returned 1,2, not an object".
    if (!result.isObject() || result.isArray() || result.isCallable()) {
      return std::unexpected("the script's main returned " + result.toString().toStdString() + ", not an object");
    }
    const QJSValue text =
        json.property(QStringLiteral("stringify")).callWithInstance(json, {result});
    // stringify throws on cyclic objects and gives undefined where toJSON does.
    if (text.isError() || engine.hasError() || !text.isString()) return std::unexpected(errorText(engine, text));
    const QByteArray bytes = text.toString().toUtf8();
    auto parsed = common::parseOrderedJson(std::string_view(bytes.constData(), bytes.size()));
    // A toJSON method can change the kind: a Date passes the object test above but becomes a
    // string.
    if (!parsed.is_object()) return std::unexpected("the script's main did not return an object");
    return parsed;
  }();
  // Unregisters before the engine is destroyed, so the timer can't reach a dead one.
  std::lock_guard lock(watch.mu);
  watch.engine = nullptr;
  watch.finished = true;
  return outcome;
}

}  // namespace

QFuture<Outcome> evaluateScript(const std::string& script, const ordered_json& config, common::Scheduler& scheduler,
                                std::chrono::milliseconds bound) {
  auto watch = std::make_shared<Watch>();
  const auto timer = scheduler.start(bound, [watch] {
    std::lock_guard lock(watch->mu);
    if (watch->finished) return;
    watch->interrupted = true;
    if (watch->engine) watch->engine->setInterrupted(true);
  });
  // Invalid UTF-8 is replaced, where the default handler would throw.
  std::string text = config.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return QtConcurrent::run([script, text = std::move(text), watch, bound] { return run(script, text, *watch, bound); })
      .then(QCoreApplication::instance(), [watch, timer, &scheduler](const Outcome& o) {
        // Held by reference, so the scheduler must outlive this continuation.
        scheduler.cancel(timer);
        return o;
      });
}

}  // namespace app::engine_config
