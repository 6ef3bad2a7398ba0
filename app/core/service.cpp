/*
 * Runs the engine as a child process and exchanges JSON lines with it over a local socket. The
 * calls go in order: initServer binds the socket, start launches the program with the socket's
 * path, and the engine connects back, which lets attach complete both the start and the calls
 * waiting for a link. A call passes from invoke through waitConnection to send, which files it in
 * pending_ under its id. Incoming bytes pass from readLines through handleLine to handleResult,
 * which completes the filed call or feeds the event sink. shutdown ends link and engine but keeps
 * the server bound, so a later start can reuse it.
 */
#include "app/core/service.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/common/base/bounded_json.h"
#include "app/common/exit_steps.h"
#include "app/common/print.h"

namespace app::core {
namespace {

/// Ends process `pid` as the exit does, from any thread: SIGTERM, and SIGKILL
/// when it still runs a second later. Whether it is gone.
bool endProcess(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled. When the stat file
  // cannot be opened the process counts as still there, so the loops below keep waiting.
  auto gone = [pid] {
    if (::kill(pid, 0) != 0) return true;
    // An ended child nobody has reaped yet still answers the test above.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself hold spaces or ')', so the state
    // letter is found from the last one. In "42 (a) b) Z" that is index 8, and the letter is at 8
    // + 2 = 10.
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
  };
  if (gone()) return true;
  ::kill(pid, SIGTERM);
  // 50 steps of 20 ms make the one second given to SIGTERM; the 25 steps after SIGKILL add at most
  // 500 ms. Both loops stop early once the process is gone.
  for (int i = 0; i < 50 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!gone()) ::kill(pid, SIGKILL);
  for (int i = 0; i < 25 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return gone();
}

// A reply line longer than this is dropped whole: the engine's largest
// replies (proxy maps of big profiles) stay far below it.
constexpr qsizetype kMaxLineBytes = 64 * 1024 * 1024;
constexpr int kBindAttempts = 3;

void log(const std::string& text, enums::LogLevel level) { common::commonPrint().log(text, level); }

// Removes blanks at both ends and keeps inner ones: for "  a b\r", b is 2 and e is 4, so three
// characters from index 2 remain. Text of blanks alone gives an empty string.
std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

/// A directory only the user can enter: made 0700, or checked to be the
/// user's own with no access for others.
std::string privateDir(const std::string& wanted) {
  if (wanted.empty()) {
    // TMPDIR may name a directory that is gone (a per-login one removed at
    // log-out) or is no directory: /tmp then.
    std::error_code ec;
    std::filesystem::path root = std::filesystem::temp_directory_path(ec);
    if (ec || root.empty()) root = "/tmp";
    // mkdtemp writes the chosen name over the six X in place, so the template must be a writable
    // string; it creates the directory with mode 0700.
    std::string tmpl = (root / "quarn-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
  }
  // An existing directory is no failure here, but it has to pass the checks below. Only the last
  // path component is made, so a missing parent fails.
  if (mkdir(wanted.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path fails the directory test even
  // when it points to a directory of the user's.
  if (lstat(wanted.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  // 077 masks the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && chmod(wanted.c_str(), 0700) != 0) return {};
  return wanted;
}

}  // namespace

std::string socketFileName() {
  return "QuarnCoreSocket_" + std::to_string(QRandomGenerator::global()->bounded(10000)) + ".sock";
}

// The id is the key in pending_, so it must differ between calls. Two calls of one method within
// the same microsecond are told apart by the random letters, each being 'a' plus 0 to 25.
std::string makeCallId(enums::ActionMethod method) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string id = std::string(enums::memberName(method)) + "#" + std::to_string(us);
  for (int i = 0; i < 8; ++i) id += static_cast<char>('a' + QRandomGenerator::global()->bounded(26));
  return id;
}

// scheduler_ is chosen from options_, not from the moved-from parameter. This relies on options_
// being declared before scheduler_ in the class, since members are initialised in declaration
// order.
CoreService::CoreService(CoreServiceOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      scheduler_(options_.scheduler ? *options_.scheduler : common::appScheduler()) {}

// The sink is cleared first, so that closing the link cannot call into an owner that is itself
// going away. shutdown only asks the engine to end and relies on a timer for the kill; no event
// loop turn is certain here, so processes still running are killed directly and waited for, up to
// 3 s each.
CoreService::~CoreService() {
  eventSink = nullptr;
  shutdown();
  for (auto& p : stopping_) {
    if (p && p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(3000);
    }
  }
  destroy();
}

std::string CoreService::initServer() {
  // Already bound: a second call changes nothing and reports success.
  if (server_) return {};
  std::string error;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    const bool fresh = options_.socketDir.empty();
    const std::string dir = privateDir(options_.socketDir);
    if (dir.empty()) {
      error = "cannot make the private socket directory " +
              (options_.socketDir.empty() ? std::string("under the temporary directory") : options_.socketDir) + ": " +
              std::strerror(errno);
      continue;
    }
    // The directory made for an empty option is stored, so a further attempt reuses it instead of
    // making another. On that attempt `fresh` is false, which is why ownDir_ is or-ed and not
    // assigned.
    options_.socketDir = dir;
    ownDir_ = ownDir_ || fresh;
    if (socketPath_.empty()) socketPath_ = dir + "/" + socketFileName();
    std::error_code ec;
    // Removing a file that does not exist sets no error, so only a real failure costs an attempt.
    // A socket file left at the path would make listen fail.
    std::filesystem::remove(socketPath_, ec);
    if (ec) {
      error = "cannot delete " + socketPath_ + ": " + ec.message();
      continue;
    }
    auto* server = new QLocalServer(this);
    // Has to be set before listen, which creates the socket file with these access rights.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(QString::fromStdString(socketPath_))) {
      error = "cannot listen on " + socketPath_ + ": " + server->errorString().toStdString();
      delete server;
      continue;
    }
    connect(server, &QLocalServer::newConnection, this, &CoreService::onNewConnection);
    server_ = server;
    // For an end the event loop cannot serve: the socket file goes all the same.
    common::setOffLoopExitStep(common::kRemoveSocketStep, [path = socketPath_, dir = options_.socketDir,
                                                                 own = ownDir_] {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (own) std::filesystem::remove(dir, ec);  // only when empty
      return !std::filesystem::exists(path, ec);
    });
    return {};
  }
  return error;
}

// process_ becomes null when the process object is deleted, so the answer is then 0 and matches no
// peer in onNewConnection.
std::int64_t CoreService::enginePid() const { return process_ ? process_->processId() : 0; }

// Takes every queued connection and asks the kernel for the peer's pid and uid. Comparing with the
// current child's pid also refuses a late connection from an engine that a restart has replaced;
// pid 0 means no engine is held, and then all are refused.
void CoreService::onNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                                  &len) == 0;
    const std::int64_t pid = enginePid();
    if (!known || cred.uid != getuid() || pid == 0 || cred.pid != pid) {
      // Only the engine this service started may take the link; the one it has stays.
      log("engine link: refused a connection from pid " + std::to_string(cred.pid) + " uid " +
              std::to_string(cred.uid),
          enums::LogLevel::warning);
      socket->abort();
      socket->deleteLater();
      continue;
    }
    attach(socket);
  }
}

// Makes `socket` the one link, replacing an earlier one. connection_ is set before the waiters and
// the pending start are completed, so whatever runs because of them finds the link in place.
void CoreService::attach(QLocalSocket* socket) {
  dropConnection();
  connection_ = socket;
  buffer_.clear();
  skipping_ = false;
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
  connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
    // False when dropConnection has already cleared or attach has replaced the link; the buffer
    // may then belong to a newer connection and must stay untouched. The event below is sent in
    // both cases.
    if (connection_ == socket) {
      // The engine closed it: read what is left, then free the slot, so that
      // later calls wait for the next engine instead of writing to a dead link.
      readLines(socket);
      connection_ = nullptr;
      buffer_.clear();
    }
    socket->deleteLater();
    sendEvent(models::CoreEvent{enums::CoreEventType::crash, common::JsonValue(nlohmann::ordered_json("socket done"))});
  });
  for (auto& w : connectionWaiters_) w.complete(true);
  connectionWaiters_.clear();
  finishStart({});
  // Bytes that came before readyRead was connected raise no further signal by themselves, so they
  // are read here.
  if (socket->bytesAvailable() > 0) readLines(socket);
}

// connection_ is cleared before the socket is closed, because `disconnected` can fire inside
// disconnectFromServer and its handler compares the two. The abort ends a socket that would
// otherwise linger to flush unsent data.
void CoreService::dropConnection() {
  if (!connection_) return;
  QLocalSocket* socket = connection_;
  connection_ = nullptr;
  buffer_.clear();
  socket->disconnectFromServer();
  if (socket->state() != QLocalSocket::UnconnectedState) socket->abort();
}

// Appends the new bytes to buffer_, handles each finished line and keeps the unfinished rest. With
// {"a":1}, a line feed and {"b" in the buffer, the first line is handled, start becomes 8 and the
// last 4 bytes wait for more. Bytes from a socket that is no longer the link are read and
// discarded.
void CoreService::readLines(QLocalSocket* socket) {
  if (socket != connection_) {
    socket->readAll();
    return;
  }
  buffer_ += socket->readAll();
  qsizetype start = 0;
  for (;;) {
    // Either '\n' or '\r' ends a line. "\r\n" therefore gives one extra empty line, which
    // handleLine ignores.
    qsizetype end = start;
    while (end < buffer_.size() && buffer_[end] != '\n' && buffer_[end] != '\r') ++end;
    if (end == buffer_.size()) break;
    // While skipping_ is set, the text up to the next line end is the tail of a dropped line; the
    // line after it is handled normally.
    if (!skipping_) handleLine(std::string_view(buffer_.constData() + start, static_cast<size_t>(end - start)));
    skipping_ = false;
    start = end + 1;
    // The buffer was cleared or now belongs to another link, so `start` no longer fits it.
    if (connection_ != socket) return;  // a handler dropped the link
  }
  buffer_.remove(0, start);
  if (buffer_.size() > kMaxLineBytes) {
    log("engine link: dropped a line longer than " + std::to_string(kMaxLineBytes) + " bytes",
        enums::LogLevel::error);
    buffer_.clear();
    skipping_ = true;
  }
}

void CoreService::handleLine(std::string_view raw) {
  // trim copies the line out of buffer_, so it stays valid even if an event handler drops the link
  // and clears the buffer.
  const std::string line = trim(raw);
  if (line.empty()) return;
  const auto json = common::parseOrderedJson(line);
  if (json.is_discarded() || !json.is_object()) {
    log("engine link: a line that is not a JSON object was dropped", enums::LogLevel::error);
    return;
  }
  auto result = models::ActionResult::fromJson(json);
  if (!result) {
    log("engine link: a line was dropped: " + result.error().toString(), enums::LogLevel::error);
    return;
  }
  handleResult(*result);
}

// Messages go to the sink and never touch pending_. A reply with no id, or with one that is not in
// the table, is ignored.
void CoreService::handleResult(const models::ActionResult& result) {
  if (result.isMessage()) {
    auto event = models::CoreEvent::fromJson(result.data.value());
    if (!event) {
      log("engine link: an event was dropped: " + event.error().toString(), enums::LogLevel::error);
      return;
    }
    sendEvent(*event);
    return;
  }
  if (!result.id) return;
  // The entry is completed but left in the table; the callback that send gives to withTimeout
  // erases it.
  if (auto it = pending_.find(*result.id); it != pending_.end()) it->second.complete(result);
}

void CoreService::sendEvent(const models::CoreEvent& event) {
  if (eventSink) eventSink(event);
}

// The list and the timer hold copies of one completer: attach completes it with true, the timer
// with false after connectWait. With a link present the answer is ready at once.
QFuture<bool> CoreService::waitConnection() {
  if (connection_) return QtFuture::makeReadyFuture(true);
  common::Completer<bool> waiter;
  connectionWaiters_.push_back(waiter);
  scheduler_.start(options_.connectWait, [waiter]() mutable { waiter.complete(false); });
  return waiter.future();
}

// The two waits add up: `limit` starts to count only in send, once the link is there. A call that
// finds no link ends with none and never enters pending_. unwrap turns the future of a future into
// the call's own result.
QFuture<CallResult> CoreService::invoke(enums::ActionMethod method, const common::JsonValue& data,
                                        std::optional<milliseconds> timeout) {
  const milliseconds limit = timeout.value_or(options_.defaultTimeout);
  // Also while the engine is down: a start within the wait (the user's
  // restart, the start button) brings the link that serves the call.
  QPointer<CoreService> self(this);
  return waitConnection()
      .then(this,
            [self, method, data, limit](bool connected) -> QFuture<CallResult> {
              if (!self) return QtFuture::makeReadyFuture(CallResult{});
              if (!connected) {
                log("Invoke pre timeout no engine connection within " +
                        std::to_string(self->options_.connectWait.count() / 1000) + " s",
                    enums::LogLevel::error);
                return QtFuture::makeReadyFuture(CallResult{});
              }
              return self->send(method, data, limit);
            })
      .unwrap();
}

QFuture<CallResult> CoreService::send(enums::ActionMethod method, const common::JsonValue& data,
                                      milliseconds timeout) {
  const std::string id = makeCallId(method);
  common::Completer<CallResult> call;
  // Filed before the write, so that the reply finds its entry.
  pending_.emplace(id, call);
  const models::Action action{method, data, id};
  // The link may have closed since the wait ended. Nothing is written then, and the call ends by
  // its time-out or by shutdown.
  if (connection_) {
    // dump escapes line breaks inside strings, so the "\n" added here is the only one and ends the
    // message.
    connection_->write(QByteArray::fromStdString(action.toJson().dump() + "\n"));
  }
  QPointer<CoreService> self(this);
  return common::withTimeout<CallResult>(
      call.future(), {},
      [self, id] {
        // The scheduler may run this after the service is gone.
        if (!self) return;
        if (auto it = self->pending_.find(id); it != self->pending_.end()) {
          common::safeCompleter(it->second);
          self->pending_.erase(it);
        }
      },
      timeout, scheduler_);
}

// Ends the calls but keeps their entries, which each call's own time-out callback erases later.
// The map is therefore not changed while it is walked.
void CoreService::clearCompleters() {
  for (auto& [id, c] : pending_) common::safeCompleter(c);
}

// An engine still held is stopped first, without waiting for its end. At most one start is
// unfinished at a time: an earlier one gets its error text before starting_ is overwritten, or its
// caller would wait on a completer nobody holds.
QFuture<std::string> CoreService::start() {
  if (process_) shutdown();
  if (!server_) return QtFuture::makeReadyFuture(std::string("the engine's socket server is not bound"));
  finishStart("the engine was restarted before it connected");
  auto* process = new QProcess(this);
  process_ = process;
  process->setProgram(QString::fromStdString(options_.corePath));
  process->setArguments({QString::fromStdString(socketPath_)});
  process->setStandardOutputFile(QProcess::nullDevice());
  connect(process, &QProcess::readyReadStandardError, this, [process] {
    const QByteArray chunk = process->readAllStandardError();
    if (!chunk.isEmpty()) log(QString::fromUtf8(chunk).toStdString(), enums::LogLevel::warning);
  });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    // Other errors, such as a crash, are followed by `finished`, which handles them. After a
    // failed start `finished` does not come, so the clean-up has to happen here.
    if (error != QProcess::FailedToStart || process != process_) return;
    finishStart("cannot start the engine " + options_.corePath + ": " + process->errorString().toStdString());
    process_ = nullptr;
    process->deleteLater();
  });
  connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
    // The process object goes away below; whatever the state, nothing may
    // keep pointing at it.
    if (process == process_) {
      if (starting_) {
        finishStart(status == QProcess::CrashExit ? "the engine crashed before it connected"
                                                  : "the engine exited with status " + std::to_string(code) +
                                                        " before it connected");
      }
      process_ = nullptr;
    }
    process->deleteLater();
  });
  common::Completer<std::string> started;
  starting_ = started;
  QPointer<CoreService> self(this);
  QPointer<QProcess> watched(process);
  // Each start has its own completer, so the timer of an earlier start sees it completed and
  // leaves the newer start alone.
  scheduler_.start(options_.startLimit, [self, watched, started]() mutable {
    if (!self || started.isCompleted()) return;
    self->finishStart("the engine did not connect within " + std::to_string(self->options_.startLimit.count() / 1000) +
                      " s");
    if (watched && watched == self->process_) self->shutdown();
  });
  process->start();
  // The pid is captured by value, since the exit step may run when neither the service nor the
  // process object can be asked.
  if (const qint64 pid = process->processId(); pid > 0) {
    common::setOffLoopExitStep(common::kEndEngineStep, [pid] { return endProcess(static_cast<pid_t>(pid)); });
  }
  return started.future();
}

// An empty text reports success. Does nothing when no start is waiting, so callers need not check.
void CoreService::finishStart(const std::string& error) {
  if (!starting_) return;
  starting_->complete(error);
  starting_.reset();
}

// process_ is cleared before the process is told to stop, so enginePid is 0 at once and the
// `finished` handler does not take this end for a failed start.
bool CoreService::shutdown() {
  dropConnection();
  clearCompleters();
  if (process_) {
    QProcess* p = process_;
    process_ = nullptr;
    stopProcess(p);
  }
  return true;
}

// Returns without waiting. stopping_ remembers the process for the destructor, and entries whose
// object is already deleted are swept out. The timer has the process as its context, so it lapses
// if that object goes first.
void CoreService::stopProcess(QProcess* process) {
  if (process->state() == QProcess::NotRunning) return;
  process->terminate();
  stopping_.emplace_back(process);
  std::erase_if(stopping_, [](const QPointer<QProcess>& p) { return p.isNull(); });
  QTimer::singleShot(options_.killGrace, process, [process] {
    if (process->state() != QProcess::NotRunning) process->kill();
  });
}

// May be called repeatedly: the server pointer is cleared, and removing a missing file is no
// error. The socket file has to go before the directory, which can only be removed empty.
bool CoreService::destroy() {
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (!socketPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
    if (ownDir_) std::filesystem::remove(options_.socketDir, ec);  // only when empty
  }
  return true;
}

}  // namespace app::core
