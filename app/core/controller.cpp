/*
 * Turns requests of the app into engine calls through `CoreService::invoke` and decodes the
 * replies into records. Two gates order the traffic: `engineState_` holds back calls that need the
 * engine's home until `init` or `isInit` reports true, and `setupRunning_` with `pendingSetup_`
 * lets one set-up run at a time. `preload` opens the first gate's waiting period, `setEngineState`
 * ends it, and `shutdown` raises `generation_` so that a set-up begun for the old engine stops
 * before it is sent. State is changed in continuations bound to `service_`, while file and parsing
 * work goes to pool threads and comes back to that context.
 */
#include "app/core/controller.h"

#include <QFile>
#include <QtConcurrent/QtConcurrent>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/common/base/bounded_json.h"
#include "app/common/compute.h"
#include "app/common/path.h"
#include "app/common/print.h"
#include "app/common/private_file.h"
#include "app/l10n/app_localizations.h"

namespace app::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using enums::ActionMethod;

// A missing reply and a reply of another type both count as false, so a caller sees true only when
// the engine sent the JSON value `true`.
bool replyBool(const CallResult& r) {
  if (!r) return false;
  const auto v = r->data.value();
  return v.is_boolean() && v.get<bool>();
}

// Gives "" for a missing reply as well as for one that is not a string. Callers that must tell
// silence from an empty answer test the `CallResult` itself first.
std::string replyText(const CallResult& r) {
  if (!r) return {};
  const auto v = r->data.value();
  return v.is_string() ? v.get<std::string>() : std::string();
}

common::JsonValue text(const std::string& s) { return common::JsonValue(ordered_json(s)); }

/// An engine reply that must be JSON; anything else throws, as a failed call does.
ordered_json engineReply(const std::string& reply) {
  std::string why;
  ordered_json json = common::parseOrderedJson(reply, &why);
  if (json.is_discarded()) throw std::runtime_error("engine reply: " + why);
  return json;
}

// Lenient on purpose of its callers' defaults: an empty, unreadable or non-object reply gives the
// default record, and a field that is absent or not a number keeps its default. For example
// `{"up":5,"down":"x"}` sets `up` to 5 and leaves `down` alone.
models::Traffic decodeTraffic(const std::string& reply) {
  models::Traffic t;
  if (reply.empty()) return t;
  const auto json = common::parseOrderedJson(reply);
  if (!json.is_object()) return t;
  if (auto it = json.find("up"); it != json.end() && it->is_number()) t.up = it->get<double>();
  if (auto it = json.find("down"); it != json.end() && it->is_number()) t.down = it->get<double>();
  return t;
}

}  // namespace

std::string validationUnanswered() { return l10n::appLocalizations().coreNoAnswer().toStdString(); }

std::string copyGeoData(const std::string& assetsDir, const std::string& homeDir) {
  std::error_code ec;
  fs::create_directories(homeDir, ec);
  if (ec) return "cannot make " + homeDir + ": " + ec.message();
  for (const char* name : kGeoFiles) {
    const fs::path target = fs::path(homeDir) / name;
    // A target that is present is skipped whatever it holds, so a file the user replaced survives
    // each start.
    if (fs::exists(target, ec)) continue;
    const fs::path source = fs::path(assetsDir) / name;
    // Written beside the target and renamed into place, so a half copy is never taken for a file.
    const fs::path partial = target.string() + ".part";
    // Overwriting is allowed here because an interrupted run may have left its ".part" behind;
    // without it such a leftover would make the copy fail.
    fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(partial, target, ec);
    if (ec) {
      std::error_code removed;
      fs::remove(partial, removed);  // the failure above is the one to report
      return "cannot copy " + source.string() + " to " + target.string() + ": " + ec.message();
    }
  }
  return {};
}

// Works in two passes: the first collects the names to show, the second resolves each name's
// members. A value that is not an object counts as an empty map, which is also what an unanswered
// call leads to, so neither is an error.
std::expected<std::vector<models::Group>, std::string> buildGroups(const ordered_json& proxies) {
  std::vector<models::Group> groups;
  if (!proxies.is_object() || proxies.empty()) return groups;
  const auto global = proxies.find("GLOBAL");
  if (global == proxies.end() || !global->is_object()) return std::unexpected("the proxy map has no GLOBAL entry");
  // Entries of another type are plain nodes: they appear as members of a group but get no group of
  // their own.
  static const std::set<std::string> kGroupTypes = {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};
  // "GLOBAL" leads the list, then the groups follow in the order of its "all". With "all" =
  // ["Auto", "node", "ghost"], where "Auto" is a URLTest, "node" a plain node and "ghost" has no
  // entry, the names become "GLOBAL", "Auto".
  std::vector<std::string> names{"GLOBAL"};
  if (auto all = global->find("all"); all != global->end() && all->is_array()) {
    for (const auto& n : *all) {
      if (!n.is_string()) continue;
      const auto entry = proxies.find(n.get<std::string>());
      if (entry == proxies.end() || !entry->is_object()) continue;
      const auto type = entry->find("type");
      if (type != entry->end() && type->is_string() && kGroupTypes.contains(type->get<std::string>())) {
        names.push_back(n.get<std::string>());
      }
    }
  }
  for (const auto& name : names) {
    // A copy, because its "all" is rewritten below while other groups still look their members up
    // in the untouched map. `at` cannot throw: each name was found in the map in the first pass.
    ordered_json entry = proxies.at(name);
    ordered_json members = ordered_json::array();
    if (auto all = entry.find("all"); all != entry.end() && all->is_array()) {
      for (const auto& n : *all) {
        if (!n.is_string()) continue;
        // The member's entry is inserted as the map holds it, so nesting stops at one level: a
        // member that is itself a group keeps its own "all" as names. That also keeps groups that
        // name each other from recursing.
        if (auto member = proxies.find(n.get<std::string>()); member != proxies.end()) members.push_back(*member);
      }
    }
    entry["all"] = std::move(members);
    auto group = models::Group::fromJson(entry);
    // One malformed group fails the whole list; no partial list is returned.
    if (!group) return std::unexpected("group " + name + ": " + group.error().toString());
    groups.push_back(std::move(*group));
  }
  return groups;
}

CoreController::CoreController(CoreService& service, CoreControllerOptions options)
    : service_(service), options_(std::move(options)) {}

QFuture<bool> CoreController::boolCall(ActionMethod method, const common::JsonValue& data) {
  return service_.invoke(method, data).then([](const CallResult& r) { return replyBool(r); });
}

QFuture<std::string> CoreController::textCall(ActionMethod method, const common::JsonValue& data,
                                              std::optional<milliseconds> timeout) {
  return service_.invoke(method, data, timeout).then([](const CallResult& r) { return replyText(r); });
}

// The state becomes `starting` before the service is asked, so calls made while the engine comes
// up are already held back. Success does not end that state: a connected engine still has no home,
// and only `init` or `isInit` answering true makes it `ready`.
QFuture<std::string> CoreController::preload() {
  engineState_ = EngineState::starting;
  connectedOnce_ = false;
  return service_.preload().then(&service_, [this](const std::string& error) {
    connectedOnce_ = error.empty();
    // An engine that did not start is not waited for.
    if (!error.empty() && engineState_ == EngineState::starting) setEngineState(false);
    return error;
  });
}

// A false answer changes nothing: the engine may be up and still waiting for `init`, and the held
// calls must go on waiting for it.
QFuture<bool> CoreController::isInit() {
  return boolCall(ActionMethod::getIsInit).then(&service_, [this](bool initialisedNow) {
    if (initialisedNow) setEngineState(true);
    return initialisedNow;
  });
}

void CoreController::setEngineState(bool initialisedNow) {
  engineState_ = initialisedNow ? EngineState::ready : EngineState::down;
  // The new state is set and the list emptied before any waiter is completed, so code that runs on
  // completion sees the final state and may add a new waiter without disturbing this loop.
  std::vector<common::Completer<bool>> waiters = std::move(readyWaiters_);
  readyWaiters_.clear();
  for (auto& w : waiters) w.complete(initialisedNow);
}

QFuture<bool> CoreController::engineReady() {
  // True here means "send it now", not "the engine is initialised". In state `down` the call also
  // passes, and the service decides how it ends.
  if (engineState_ != EngineState::starting) return QtFuture::makeReadyFuture(true);
  // Connected and gone again before its initialisation: nothing is coming up
  // to wait for, and the link ends the call at once.
  if (connectedOnce_ && !service_.isCompleted()) return QtFuture::makeReadyFuture(true);
  common::Completer<bool> waiter;
  // The list and the timer's lambda hold copies of one completer, so whichever completes first,
  // initialisation or the 60 s limit, settles the same future.
  readyWaiters_.push_back(waiter);
  common::Scheduler& clock = options_.scheduler ? *options_.scheduler : common::appScheduler();
  const common::Scheduler::TimerId limit = clock.start(kInitWait, [waiter]() mutable { waiter.complete(false); });
  return waiter.future().then(&service_, [&clock, limit](bool ready) {
    // Runs on either outcome, so a waiter released by initialisation leaves no timer behind.
    clock.cancel(limit);
    return ready;
  });
}

// The wait and the call are chained, and `unwrap` flattens the nested future. An empty
// `CallResult` stands for an engine that did not get ready, which looks the same as an unanswered
// call, so callers need one check for both.
QFuture<CallResult> CoreController::invokeWhenReady(ActionMethod method, const common::JsonValue& data) {
  return engineReady()
      .then(&service_,
            [this, method, data](bool ready) {
              if (!ready) return QtFuture::makeReadyFuture(CallResult());
              return service_.invoke(method, data);
            })
      .unwrap();
}

void CoreController::initGeo() {
  const auto home = options_.paths ? options_.paths->homeDirPath() : common::PathResult::error("no app paths");
  // A failure to find the home directory takes the same route as a failed copy: it is logged and
  // ends the app.
  std::string error = home ? copyGeoData(options_.assetsDir, *home) : home.error();
  if (error.empty()) return;
  common::commonPrint().log("geodata copy failed: " + error, enums::LogLevel::error);
  if (options_.exitApp) {
    options_.exitApp(1);
  } else {
    std::exit(1);
  }
}

// The geodata files are put in the home before the engine is told about it, so they are in place
// when it starts to use that directory. The reply then decides the state for the calls held back
// since `preload`.
QFuture<bool> CoreController::init(int version) {
  initGeo();
  const auto home = options_.paths ? options_.paths->homeDirPath() : common::PathResult::error("no app paths");
  models::InitParams params{home ? *home : std::string(), version};
  return boolCall(ActionMethod::initKorvo, models::paramsData(params)).then(&service_, [this](bool initialisedNow) {
    // Refused or unanswered: the calls that waited end as unanswered, not
    // with an engine's refusal of a path outside a home it does not have.
    setEngineState(initialisedNow);
    return initialisedNow;
  });
}

// Either starts a set-up or joins the waiting one. If overlays 1, 2 and 3 are asked for in a row,
// 1 runs at once, 2 is queued and 3 replaces its overlay; the engine gets 1 and then 3, and the
// callers of 2 and 3 receive the same outcome.
QFuture<std::string> CoreController::setupConfig(const models::KorvoConfig& overlay,
                                                 std::function<void()> preloadInvoke) {
  common::Completer<std::string> done;
  if (setupRunning_) {
    if (!pendingSetup_) pendingSetup_.emplace();
    pendingSetup_->overlay = overlay;  // the latest overlay wins
    // Callbacks are collected, not replaced like the overlay: the callback of an overtaken request
    // still runs with the set-up that took its place.
    if (preloadInvoke) pendingSetup_->preloadInvokes.push_back(std::move(preloadInvoke));
    pendingSetup_->waiters.push_back(done);
    return done.future();
  }
  SetupRequest request{overlay, {}, {done}};
  if (preloadInvoke) request.preloadInvokes.push_back(std::move(preloadInvoke));
  runSetup(std::move(request));
  return done.future();
}

void CoreController::shutdown() {
  // The running set-up is not interrupted here. It compares this counter with the value it started
  // with and ends itself as superseded at its next check.
  ++generation_;
  // Calls that wait for an initialised engine go on waiting for the next one
  // (a restart), within their limit.
  engineState_ = EngineState::down;
  if (pendingSetup_) {
    // Taken out of the member before its callers are told, so a set-up asked for in response forms
    // a new request instead of joining the one being ended.
    SetupRequest waiting = std::move(*pendingSetup_);
    pendingSetup_.reset();
    for (auto& w : waiting.waiters) w.complete(kSetupSuperseded);
  }
  service_.shutdown();
}

// Carries one request through its stages: wait for the engine's home, write the file, encode the
// parameters on a pool thread, send them, then tell the callers and start the next request. Must
// be entered only when no other set-up runs; `setupConfig` and the last stage see to that.
void CoreController::runSetup(SetupRequest request) {
  setupRunning_ = true;
  // Fixes the engine this set-up is meant for. A shutdown raises `generation_`, so a later
  // mismatch means that engine is gone.
  const int generation = generation_;
  // The file names the profile's paths and the engine reads it from its home:
  // both wait until the engine has one.
  QFuture<std::string> written = engineReady()
                                     .then(&service_,
                                           [this, overlay = request.overlay](bool ready) {
                                             if (!ready) return QtFuture::makeReadyFuture(std::string(kSetupUnanswered));
                                             return options_.writeConfig ? options_.writeConfig(overlay)
                                                                         : QtFuture::makeReadyFuture(std::string());
                                           })
                                     .unwrap();
  auto invokes = std::make_shared<std::vector<std::function<void()>>>(std::move(request.preloadInvokes));
  written
      .then(&service_,
            [this, invokes, generation](const std::string& error) {
              // A failed write, or an engine that never got ready, ends the set-up here: nothing
              // is sent and the callbacks do not run.
              if (!error.empty()) return QtFuture::makeReadyFuture(error);
              // Waiting and writing can take long enough for a shutdown to fall in between.
              // Without this check the next engine would receive a set-up prepared for the
              // previous one.
              if (generation != generation_) return QtFuture::makeReadyFuture(std::string(kSetupSuperseded));
              const models::SetupParams params =
                  options_.setupParams ? options_.setupParams() : models::SetupParams{};
              QFuture<std::string> reply = QtConcurrent::run([params] { return models::paramsData(params); })
                                               .then(&service_, [this, generation](const common::JsonValue& data) {
                                                 // Checked again because the encoding ran on another
                                                 // thread, and a shutdown can happen before control
                                                 // returns to this context.
                                                 if (generation != generation_)
                                                   return QtFuture::makeReadyFuture(std::string(kSetupSuperseded));
                                                 // No answer is no configuration in force, never a success.
                                                 return service_.invoke(ActionMethod::setupConfig, data)
                                                     .then([](const CallResult& r) {
                                                       return r ? replyText(r) : std::string(kSetupUnanswered);
                                                     });
                                               })
                                               .unwrap();
              // The callbacks run once the file is written and the send is under way, without
              // waiting for the engine's reply.
              for (auto& fn : *invokes) fn();
              return reply;
            })
      .unwrap()
      .then(&service_, [this, waiters = std::move(request.waiters)](QFuture<std::string> f) mutable {
        // The continuation takes the future rather than its value, so it also runs when an earlier
        // stage threw. Otherwise `setupRunning_` would stay true and later set-ups would queue
        // forever.
        std::string outcome;
        try {
          outcome = f.result();
        } catch (const std::exception& e) {
          outcome = e.what();
        } catch (...) {
          outcome = "the engine configuration could not be written";
        }
        // The callers are told while `setupRunning_` is still true, so a set-up requested from one
        // of their continuations is queued and picked up just below, rather than started alongside
        // the next one.
        for (auto& w : waiters) w.complete(outcome);
        setupRunning_ = false;
        if (pendingSetup_) {
          // A request still here was queued after any shutdown, since `shutdown` empties the
          // queue. `runSetup` reads the current generation, so it belongs to the next engine.
          SetupRequest next = std::move(*pendingSetup_);
          pendingSetup_.reset();
          runSetup(std::move(next));
        }
      });
}

QFuture<std::string> CoreController::updateConfig(const models::UpdateParams& params) {
  return textCall(ActionMethod::updateConfig, models::paramsData(params));
}

// Failures arrive through the future, including a path that cannot be built, so callers handle
// errors in one place.
QFuture<ordered_json> CoreController::getConfig(const std::string& profileId) {
  const auto path = options_.paths ? options_.paths->getProfilePath(profileId)
                                   : common::PathResult::error("no app paths");
  if (!path) {
    return QtFuture::makeExceptionalFuture<ordered_json>(std::make_exception_ptr(std::runtime_error(path.error())));
  }
  return invokeWhenReady(ActionMethod::getConfig, text(*path)).then([](const CallResult& r) {
    // No answer is no profile, not an empty one: a set-up from it would drop every node.
    if (!r) throw common::EngineUnanswered(validationUnanswered());
    const auto result = r->toResult();
    if (!result) throw std::runtime_error(result.error());
    const auto v = result->value();
    // An answer that is not an object, such as null, reads as an empty configuration; only silence
    // and an engine error fail.
    return v.is_object() ? v : ordered_json::object();
  });
}

// Three stages: the bytes are written to a private file on a pool thread, the engine is asked to
// check that path once it has its home, and the file is removed. A write that fails throws, which
// skips the other stages and fails the future.
QFuture<std::string> CoreController::validateConfigFormBytes(const QByteArray& bytes) {
  const auto path = options_.paths ? options_.paths->validateFilePath() : common::PathResult::error("no app paths");
  const auto home = options_.paths ? options_.paths->homeDirPath() : common::PathResult::error("no app paths");
  if (!path || !home) {
    const std::string why = path ? home.error() : path.error();
    return QtFuture::makeExceptionalFuture<std::string>(std::make_exception_ptr(std::runtime_error(why)));
  }
  const std::string file = *path;
  return QtConcurrent::run([file, bytes, home = *home] {
           if (std::string e = common::writePrivateFile(file, bytes, home); !e.empty()) throw std::runtime_error(e);
         })
      .then(&service_, [this, file] { return invokeWhenReady(ActionMethod::validateConfig, text(file)); })
      .unwrap()
      .then([file](const CallResult& reply) {
        // Removed only now because the engine reads the file by path and may do so at any time
        // until its reply. The removal's own error is dropped so that it cannot replace the
        // verdict.
        std::error_code ec;
        fs::remove(file, ec);
        // No answer is no verdict: the content is not taken as valid.
        if (!reply) return validationUnanswered();
        return replyText(reply);
      });
}

QFuture<std::string> CoreController::deleteFile(const std::string& path) {
  return invokeWhenReady(ActionMethod::deleteFile, text(path)).then([](const CallResult& r) { return replyText(r); });
}

// An unanswered call gives an empty list, while a malformed map fails the future. Building and
// sorting run on a pool thread.
QFuture<std::vector<models::Group>> CoreController::getProxiesGroups(const std::string& defaultTestUrl,
                                                                     const models::DelayMap& delayMap,
                                                                     const models::StringMap& selectedMap,
                                                                     enums::ProxiesSortType sortType) {
  return service_.invoke(ActionMethod::getProxies)
      .then(&service_,
            [=](const CallResult& r) {
              ordered_json proxies = r ? r->data.value() : ordered_json::object();
              return QtConcurrent::run([=, proxies = std::move(proxies)] {
                auto groups = buildGroups(proxies);
                if (!groups) throw std::runtime_error(groups.error());
                return common::computeSort(defaultTestUrl, delayMap, *groups, selectedMap, sortType);
              });
            })
      .unwrap();
}

QFuture<std::string> CoreController::changeProxy(const models::ChangeProxyParams& params) {
  return textCall(ActionMethod::changeProxy, models::paramsData(params));
}

// The engine gets 5000 ms for its test and the reply 6000 ms, so a test that runs out its time
// still has a second to report. Silence beyond that gives a delay of -1; a reply that cannot be
// read fails the future.
QFuture<models::Delay> CoreController::getDelay(const std::string& testUrl, const std::string& proxyName) {
  ordered_json data;
  data["proxy-name"] = proxyName;
  data["timeout"] = kDelayTestTimeoutMs;
  data["test-url"] = testUrl;
  // The parameters travel as a string that holds JSON, not as a JSON object, hence `dump` inside
  // `text`.
  return service_.invoke(ActionMethod::asyncTestDelay, text(data.dump()), kDelayReplyTimeout)
      .then([testUrl, proxyName](const CallResult& r) {
        const std::string reply = replyText(r);
        if (!r) return models::Delay{proxyName, testUrl, -1};
        auto delay = models::Delay::fromJson(engineReply(reply));
        if (!delay) throw std::runtime_error("delay reply: " + delay.error().toString());
        return *delay;
      });
}

// The reply is a string holding a JSON list and is parsed on a pool thread. An empty or missing
// reply gives an empty list, but one unreadable provider fails the whole call.
QFuture<std::vector<models::ExternalProvider>> CoreController::getExternalProviders() {
  return textCall(ActionMethod::getExternalProviders)
      .then(&service_,
            [](const std::string& reply) {
              return QtConcurrent::run([reply] {
                std::vector<models::ExternalProvider> out;
                if (reply.empty()) return out;
                for (const auto& e : engineReply(reply)) {
                  auto p = models::ExternalProvider::fromJson(e);
                  if (!p) throw std::runtime_error("provider: " + p.error().toString());
                  out.push_back(std::move(*p));
                }
                return out;
              });
            })
      .unwrap();
}

QFuture<std::optional<models::ExternalProvider>> CoreController::getExternalProvider(const std::string& name) {
  return textCall(ActionMethod::getExternalProvider, text(name))
      .then([](const std::string& reply) -> std::optional<models::ExternalProvider> {
        // No answer and an empty answer both mean that there is no such provider to show; they are
        // not errors.
        if (reply.empty()) return std::nullopt;
        auto p = models::ExternalProvider::fromJson(engineReply(reply));
        if (!p) throw std::runtime_error("provider: " + p.error().toString());
        return std::move(*p);
      });
}

// Waits for the engine's home like the other calls that touch files there. An unanswered update
// gives "".
QFuture<std::string> CoreController::updateGeoData(const models::UpdateGeoDataParams& params) {
  return invokeWhenReady(ActionMethod::updateGeoData, models::paramsData(params)).then([](const CallResult& r) {
    return replyText(r);
  });
}

QFuture<bool> CoreController::startListener() { return boolCall(ActionMethod::startListener); }
QFuture<bool> CoreController::stopListener() { return boolCall(ActionMethod::stopListener); }

QFuture<models::Traffic> CoreController::trafficCall(ActionMethod method, bool onlyProxy) {
  return textCall(method, common::JsonValue(ordered_json(onlyProxy))).then([](const std::string& reply) {
    return decodeTraffic(reply);
  });
}

QFuture<models::Traffic> CoreController::getTraffic(bool onlyProxy) {
  return trafficCall(ActionMethod::getTraffic, onlyProxy);
}
QFuture<models::Traffic> CoreController::getTotalTraffic(bool onlyProxy) {
  return trafficCall(ActionMethod::getTotalTraffic, onlyProxy);
}

// The futures of these four calls are dropped: nothing waits for the reply, and a failure is not
// reported to the caller.
void CoreController::startLog() { service_.invoke(ActionMethod::startLog); }
void CoreController::stopLog() { service_.invoke(ActionMethod::stopLog); }
void CoreController::resetTraffic() { service_.invoke(ActionMethod::resetTraffic); }
void CoreController::closeConnections() { service_.invoke(ActionMethod::closeConnections); }

}  // namespace app::core
