#pragma once

// A loopback HTTP/1.1 server of the test's own, plain or TLS: each request is
// handed to the test's handler, whose answer is written back raw (or held, to
// play a silent server). Also plays an HTTP proxy: requests with an absolute
// target are handled like any other, and the target is kept.

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace app::testing {

struct ServedRequest {
  QByteArray method;
  QByteArray target;  // as sent: a path, or an absolute URL through a proxy
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;

  QByteArray header(QByteArrayView name) const {
    for (const auto& [k, v] : headers) {
      if (QByteArrayView(k).compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
  }
};

/// A self-signed certificate for 127.0.0.1 and localhost, made by the openssl tool.
struct TestCertificate {
  QSslCertificate certificate;
  QSslKey key;

  static TestCertificate make() {
    QTemporaryDir dir;
    const QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
    QProcess p;
    p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) throw std::runtime_error("openssl could not make a certificate");
    QFile k(key), c(cert);
    if (!k.open(QIODevice::ReadOnly) || !c.open(QIODevice::ReadOnly)) throw std::runtime_error("certificate files");
    return {QSslCertificate(c.readAll()), QSslKey(k.readAll(), QSsl::Ec)};
  }
};

class HttpServer {
 public:
  /// The raw reply to write, or none to hold the connection without answering.
  using Handler = std::function<std::optional<QByteArray>(const ServedRequest&)>;

  explicit HttpServer(Handler handler, const TestCertificate* tls = nullptr) : handler_(std::move(handler)) {
    if (tls) {
      auto* s = new QSslServer();
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      conf.setLocalCertificate(tls->certificate);
      conf.setPrivateKey(tls->key);
      conf.setPeerVerifyMode(QSslSocket::VerifyNone);
      s->setSslConfiguration(conf);
      server_.reset(s);
    } else {
      server_ = std::make_unique<QTcpServer>();
    }
    server_->setProxy(QNetworkProxy::NoProxy);
    if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen on loopback");
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this] { accept(); });
  }

  quint16 port() const { return server_->serverPort(); }
  /// "<scheme>://127.0.0.1:<port><path>"
  QUrl url(const QString& path = "/", const QString& host = "127.0.0.1") const {
    const bool tls = dynamic_cast<QSslServer*>(server_.get()) != nullptr;
    return QUrl(QStringLiteral("%1://%2:%3%4").arg(tls ? "https" : "http", host).arg(port()).arg(path));
  }
  const std::vector<ServedRequest>& requests() const { return requests_; }

  /// A whole reply with a body and the given extra header lines ("Name: value\r\n" each).
  static QByteArray reply(int status, const QByteArray& body, const QByteArray& headers = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  }

 private:
  struct Conn {
    QByteArray buffer;
    bool done = false;
  };

  void accept() {
    while (QTcpSocket* s = server_->nextPendingConnection()) {
      auto conn = std::make_shared<Conn>();
      QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, conn] {
        conn->buffer += s->readAll();
        if (conn->done) return;
        auto request = parse(conn->buffer);
        if (!request) return;
        conn->done = true;
        requests_.push_back(*request);
        if (auto answer = handler_(*request)) {
          s->write(*answer);
          s->disconnectFromHost();
        }
      });
      QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  }

  static std::optional<ServedRequest> parse(const QByteArray& data) {
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0) return std::nullopt;
    const QList<QByteArray> lines = data.left(end).split('\n');
    ServedRequest r;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.target = first.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon < 0) continue;
      QByteArray name = lines[i].left(colon).trimmed(), value = lines[i].mid(colon + 1).trimmed();
      if (name.compare("content-length", Qt::CaseInsensitive) == 0) length = value.toLongLong();
      r.headers.push_back({name, value});
    }
    if (data.size() < end + 4 + length) return std::nullopt;
    r.body = data.mid(end + 4, length);
    return r;
  }

  Handler handler_;
  std::unique_ptr<QTcpServer> server_;
  std::vector<ServedRequest> requests_;
};

}  // namespace app::testing
