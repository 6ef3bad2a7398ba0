#pragma once

// Starts app/testing/fake_panel.py on a free loopback port for one test and
// stops it at the end. Fails the test clearly when python3 is missing.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <stdexcept>
#include <string>

namespace app::testing {

class FakePanel {
 public:
  FakePanel(const QString& python, const QString& script) {
    if (!dir_.isValid()) throw std::runtime_error("no temporary directory");
    const QString portFile = dir_.filePath("port");
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(python, {script, "--port-file", portFile});
    if (!process_.waitForStarted(5000)) throw std::runtime_error("fake panel did not start: " + python.toStdString());
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(portFile)) {
      if (t.elapsed() > 30000 || process_.state() == QProcess::NotRunning)
        throw std::runtime_error("fake panel gave no port");
      QThread::msleep(20);
    }
    QFile f(portFile);
    f.open(QIODevice::ReadOnly);
    port_ = f.readAll().trimmed().toInt();
  }
  ~FakePanel() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  int port() const { return port_; }
  QUrl url(const QString& path = "/") const { return QUrl(QString("http://127.0.0.1:%1%2").arg(port_).arg(path)); }
  QUrl apiBase() const { return url("/api/v1"); }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  int port_ = 0;
};

}  // namespace app::testing
