#pragma once

// Starts app/testing/fake_panel.py on a free loopback port and stops it when
// it goes. Fails the test clearly when python3 is missing. The process is
// spawned without Qt, so one fake may outlive the Qt application of a test
// and serve a whole test program. `subscription`, when given, is the profile
// file served as the account's subscription.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace app::testing {

class FakePanel {
 public:
  FakePanel(const QString& python, const QString& script, const QString& subscription = {}) {
    if (!dir_.isValid()) throw std::runtime_error("no temporary directory");
    const QString portFile = dir_.filePath("port");
    const std::string py = python.toStdString(), sc = script.toStdString(), pf = portFile.toStdString(),
                      sub = subscription.toStdString();
    // The panel ends with this program however it ends: it is told whose child it is.
    const std::string parent = std::to_string(::getpid());
    std::vector<const char*> argv = {py.c_str(), sc.c_str(), "--port-file", pf.c_str(), "--parent", parent.c_str()};
    if (!sub.empty()) argv.insert(argv.end(), {"--subscription", sub.c_str()});
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, py.c_str(), nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
      pid_ = 0;
      throw std::runtime_error("fake panel did not start: " + py);
    }
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(portFile)) {
      int status = 0;
      if (t.elapsed() > 30000 || waitpid(pid_, &status, WNOHANG) == pid_) {
        stop();
        throw std::runtime_error("fake panel gave no port");
      }
      QThread::msleep(10);
    }
    QFile f(portFile);
    f.open(QIODevice::ReadOnly);
    port_ = f.readAll().trimmed().toInt();
  }
  ~FakePanel() { stop(); }
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  int port() const { return port_; }
  QUrl url(const QString& path = "/") const { return QUrl(QString("http://127.0.0.1:%1%2").arg(port_).arg(path)); }
  QUrl apiBase() const { return url("/api/v1"); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  QTemporaryDir dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace app::testing
