#pragma once

// The app's end of the engine link: a local socket server in a private
// directory, the engine started as a child process with the socket path as
// its one argument, and JSON lines over the one connection the engine makes
// back. Replies are paired with their calls by id; lines with an empty id are
// engine events, handed to the event sink.

#include <QFuture>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/future.h"
#include "app/common/scheduler.h"
#include "app/enum/enum.h"
#include "app/models/core.h"

class QLocalServer;
class QLocalSocket;
class QProcess;

namespace app::core {

using std::chrono::milliseconds;

/// The outcome of one call: the engine's reply, or none when none came.
using CallResult = std::optional<models::ActionResult>;

struct CoreServiceOptions {
  std::string corePath;   // the engine executable
  std::string socketDir;  // created private (0700) when missing; a fresh one under the temp directory when empty
  common::Scheduler* scheduler = nullptr;  // the app's when none
  milliseconds connectWait{30000};  // how long a call waits for the link
  milliseconds startLimit{30000};   // how long `start` waits for the engine to connect
  milliseconds killGrace{3000};     // SIGTERM, then SIGKILL after this
  milliseconds defaultTimeout = common::kDefaultTimeout;
};

/// "QuarnCoreSocket_<0-9999>.sock", drawn once per service.
std::string socketFileName();
/// A call id: the wire name, "#", microseconds since the epoch, eight letters a-z.
std::string makeCallId(enums::ActionMethod method);

class CoreService final : public QObject {
  Q_OBJECT

 public:
  explicit CoreService(CoreServiceOptions options, QObject* parent = nullptr);
  ~CoreService() override;

  /// Binds the server: a stale file at the path is deleted first, at most 3
  /// attempts. The cause of the last failure, empty once bound.
  std::string initServer();
  bool isBound() const { return server_ != nullptr; }
  const std::string& socketPath() const { return socketPath_; }

  /// `start`, for the start-up.
  QFuture<std::string> preload() { return start(); }
  /// (Re)starts the engine and waits until it has connected: the error text,
  /// empty once connected. Fails when the program cannot start, exits before it
  /// connects, or has not connected within `startLimit` (it is then stopped).
  QFuture<std::string> start();
  /// Waits up to `connectWait` for the link (a start meanwhile brings it),
  /// sends one action and waits up to `timeout` (else the default) for its
  /// reply; none when no reply comes.
  QFuture<CallResult> invoke(enums::ActionMethod method, const common::JsonValue& data = {},
                             std::optional<milliseconds> timeout = std::nullopt);
  /// Drops the link, gives every pending call none, and stops the engine
  /// (SIGTERM, SIGKILL after the grace period).
  bool shutdown();
  /// Closes the server and deletes the socket file.
  bool destroy();

  /// Whether the engine's connection is held.
  bool isCompleted() const { return connection_ != nullptr; }
  /// The engine child's process id, 0 when none is held.
  std::int64_t enginePid() const;
  /// Calls whose entry is still in the table (removed 300 ms after their time-out).
  std::size_t pendingCalls() const { return pending_.size(); }

  /// Receives every engine event and the "crash" of a closed connection.
  std::function<void(const models::CoreEvent&)> eventSink;

 private:
  void onNewConnection();
  void attach(QLocalSocket* socket);
  void dropConnection();
  void readLines(QLocalSocket* socket);
  void handleLine(std::string_view line);
  void handleResult(const models::ActionResult& result);
  void sendEvent(const models::CoreEvent& event);
  void clearCompleters();
  void stopProcess(QProcess* process);
  QFuture<bool> waitConnection();
  QFuture<CallResult> send(enums::ActionMethod method, const common::JsonValue& data, milliseconds timeout);
  void finishStart(const std::string& error);

  CoreServiceOptions options_;
  common::Scheduler& scheduler_;
  std::string socketPath_;
  bool ownDir_ = false;  // made by this service, removed by `destroy`
  QLocalServer* server_ = nullptr;
  QLocalSocket* connection_ = nullptr;
  QByteArray buffer_;
  bool skipping_ = false;  // inside a line too long to keep
  std::vector<common::Completer<bool>> connectionWaiters_;
  std::map<std::string, common::Completer<CallResult>> pending_;
  // Guarded: an engine that exits by itself deletes its process object.
  QPointer<QProcess> process_;
  std::optional<common::Completer<std::string>> starting_;
  std::vector<QPointer<QProcess>> stopping_;
};

}  // namespace app::core
