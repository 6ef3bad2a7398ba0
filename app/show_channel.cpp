/*
 * Carries a show request between two processes over a local socket. The sender connects, writes
 * one line and disconnects; the listener checks which user the peer runs as before it reads, then
 * calls its callback for each matching line.
 */
#include "app/show_channel.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "app/common/path.h"
#include "app/common/print.h"

namespace app {
namespace {

constexpr char kShowLine[] = "show\n";

/// Whether the peer of a connected local socket runs as this user.
bool sameUser(qintptr fd) {
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof cred;
  // A peer whose identity cannot be read counts as another user.
  if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(static_cast<int>(fd), &uid, &gid) == 0 && uid == ::getuid();
#endif
}

}  // namespace

std::optional<std::string> showChannelPath() {
  auto lock = common::appPath().lockFilePath();
  if (!lock) return std::nullopt;
  return (std::filesystem::path(*lock).parent_path() / "QuarnCore.show").string();
}

bool askRunningCopyToShow(const std::string& path, std::chrono::milliseconds wait) {
  // Connecting and writing each get the full wait, so the default of 2000 ms can block for up to
  // about 4 seconds.
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path));
  if (!socket.waitForConnected(static_cast<int>(wait.count()))) return false;
  socket.write(kShowLine);
  if (!socket.waitForBytesWritten(static_cast<int>(wait.count()))) return false;
  socket.disconnectFromServer();
  return true;
}

ShowChannel::ShowChannel(std::function<void()> show, QObject* parent)
    : QObject(parent), show_(std::move(show)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!sameUser(socket->socketDescriptor())) {
        socket->abort();
        continue;
      }
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // A partial line stays buffered until more arrives; "show\n" is 5 bytes, well inside the
        // limit of 64.
        while (socket->canReadLine()) {
          if (socket->readLine(64) == kShowLine && show_) show_();
        }
        // A peer that sends more than a line without an end is not one of ours.
        if (socket->bytesAvailable() > 64) socket->abort();
      });
    }
  });
}

bool ShowChannel::listen(const std::string& path) {
  const QString name = QString::fromStdString(path);
  // A socket file left behind would make listen() fail. Removing it also cuts off a live listener,
  // so the caller must hold the lock.
  QLocalServer::removeServer(name);
  if (server_->listen(name)) return true;
  common::commonPrint().log("show channel: " + server_->errorString().toStdString(), enums::LogLevel::warning);
  return false;
}

}  // namespace app
