/*
 * Runs each command as a child process and blocks the calling thread until it ends, is killed or
 * runs out of time. cancelAll can come from another thread; the two sides meet in closed_ and
 * running_, both guarded by mu_. Once closed_ is set, nothing here clears it.
 */
#include "app/common/command_runner.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <signal.h>

#include "app/common/base/utf8.h"

namespace app::common {

CommandResult ProcessCommandRunner::runFor(const std::string& program, const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit) {
  CommandResult result;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      result.cancelled = true;
      return result;
    }
  }
  QStringList args;
  for (const std::string& a : arguments) args << QString::fromStdString(a);
  // One deadline covers both start and run: if starting takes 200 ms of 5000, 4800 remain for the
  // command. The minimum of 1 ms below keeps -1, which Qt reads as no time limit, from reaching
  // the waits.
  const QDeadlineTimer deadline(limit);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.start(QString::fromStdString(program), args);
  if (!process.waitForStarted(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
    if (process.state() != QProcess::NotRunning) {  // started too late: as a time-out
      process.kill();
      process.waitForFinished(1000);
      result.started = true;
      result.timedOut = true;
    }
    return result;
  }
  result.started = true;
  const long long pid = process.processId();
  bool cancelled = false;
  {
    // cancelAll may have run since the first check, before this id was listed. Checking and
    // inserting under one lock means that either it finds the id or this call sees closed_.
    std::lock_guard lock(mu_);
    cancelled = closed_;
    if (!cancelled) running_.insert(pid);
  }
  if (cancelled) process.kill();
  // A command that reads its standard input gets end of file instead of waiting for text that
  // never comes.
  process.closeWriteChannel();
  const bool finished = process.waitForFinished(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
  {
    std::lock_guard lock(mu_);
    running_.erase(pid);
    // closed_ alone is not enough: a command that ended normally just before the app's end keeps
    // its real result.
    cancelled = cancelled || (closed_ && process.exitStatus() == QProcess::CrashExit);
  }
  if (!finished) {
    process.kill();
    process.waitForFinished(1000);
    // Cancelling takes precedence, so a result is never marked as both cancelled and timed out.
    result.timedOut = !cancelled;
  }
  result.cancelled = cancelled;
  result.exitCode = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  // What a command prints (service names among it) is outside text.
  result.standardOutput = validUtf8(process.readAllStandardOutput().toStdString());
  result.standardError = validUtf8(process.readAllStandardError().toStdString());
  return result;
}

void ProcessCommandRunner::cancelAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // The waiting runFor sees its child die and returns; this call doesn't wait for that.
  for (const long long pid : running_) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The order matters: a refused command also has started false, and a timed-out one has exit code
// -1, so the later lines would misreport both.
std::string describeFailure(const CommandResult& result, std::chrono::milliseconds limit) {
  if (result.cancelled) return "cut short by the app's end";
  if (result.timedOut) {
    const auto ms = limit.count();
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return "timed out after " + span + " and was killed";
  }
  if (!result.started) return "could not run";
  return "exit " + std::to_string(result.exitCode);
}

ProcessCommandRunner& commandRunner() {
  static ProcessCommandRunner runner;
  return runner;
}

}  // namespace app::common
