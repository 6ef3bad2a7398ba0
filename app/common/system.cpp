/*
 * Answers questions about the operating system through program runs or Qt calls and leaves the
 * reading of the answers to `form_`, which holds what differs per system. Methods such as
 * `version` block until their command ends, so each `Async` method runs its plain twin on a pool
 * thread, capturing `this`. Only `authorizeCoreAsync` keeps something between calls: a future
 * guarded by `authorizing_mu_`.
 */
#include "app/common/system.h"

#include <QByteArray>
#include <QSysInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "app/common/platform.h"
#include "app/common/print.h"

namespace app::common {
namespace {

std::string trimmed(const std::string& s) { return QByteArray::fromStdString(s).trimmed().toStdString(); }

QThreadPool* poolOrGlobal(QThreadPool* pool) { return pool != nullptr ? pool : QThreadPool::globalInstance(); }

}  // namespace

int System::version() const {
  const CommandResult r = runner_.run(programs_.uname, {"-r"});
  if (!r.started || r.exitCode != 0) return 0;
  // The command's output ends in a newline; the form gets the bare release, "7" rather than "7\n".
  return form_.majorVersion(trimmed(r.standardOutput));
}

int System::runningVersion() const { return form_.majorVersion(QSysInfo::kernelVersion().toStdString()); }

void System::exit() const {
  if (window_ != nullptr) window_->close();
}

void System::back() const {
  if (window_ != nullptr) window_->hide();
}

bool System::checkIsAdmin() const { return form_.checkIsAdmin(runner_, programs_, corePath_); }

enums::AuthorizeCode System::authorizeCore() const {
  if (checkIsAdmin()) return enums::AuthorizeCode::none;
  const CommandResult r = form_.authorize(runner_, programs_, corePath_);
  if (r.started && r.exitCode == 0 && !r.timedOut && !r.cancelled) return enums::AuthorizeCode::success;
  std::string why = trimmed(r.standardError);
  // A run that was cut short is described from the result even when it wrote to standard error, as
  // that text need not mention the timeout or cancellation.
  if (r.timedOut || r.cancelled || why.empty()) why = describeFailure(r, CommandRunner::kPromptLimit);
  commonPrint().log("authorize core failed: " + why, enums::LogLevel::error);
  return enums::AuthorizeCode::error;
}

std::string System::macOSArchitecture() const { return form_.processorKind(runner_, programs_); }

QFuture<std::string> System::macOSArchitectureAsync(QThreadPool* pool) const {
  return QtConcurrent::run(poolOrGlobal(pool), [this] { return macOSArchitecture(); });
}

QFuture<int> System::versionAsync(QThreadPool* pool) const {
  return QtConcurrent::run(poolOrGlobal(pool), [this] { return version(); });
}

QFuture<bool> System::checkIsAdminAsync(QThreadPool* pool) const {
  return QtConcurrent::run(poolOrGlobal(pool), [this] { return checkIsAdmin(); });
}

QFuture<enums::AuthorizeCode> System::authorizeCoreAsync(QThreadPool* pool) const {
  std::lock_guard lock(authorizing_mu_);
  // A finished step is not reused, so a request after a failure asks again. While one runs, the
  // later caller's `pool` has no effect.
  if (authorizing_.isValid() && !authorizing_.isFinished()) return authorizing_;
  authorizing_ = QtConcurrent::run(poolOrGlobal(pool), [this] { return authorizeCore(); });
  return authorizing_;
}

}  // namespace app::common
