#pragma once

// A settings portal on a session bus of the test's own: dbus-daemon with a
// bare configuration (no activation) in a directory the test names, and an
// object at the portal's path that answers "Read" for the appearance keys
// it was given and sends "SettingChanged" when one is set. The object
// answers on a thread of its own, so the code under test may call it with a
// blocking call from the test's thread. The daemon ends with the test
// program, also when it is killed.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <sys/prctl.h>
#include <csignal>

#include <map>
#include <memory>

namespace app::testing {

/// The "(ddd)" form of an accent colour.
inline QVariant portalAccent(double red, double green, double blue) {
  QDBusArgument arg;
  arg.beginStructure();
  arg << red << green << blue;
  arg.endStructure();
  return QVariant::fromValue(arg);
}

class PortalStandIn {
 public:
  static inline const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
  static inline const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
  static inline const QString kNamespace = QStringLiteral("org.freedesktop.appearance");

  /// Starts the bus with its socket in `dir`; `withPortal` false leaves the bus without a portal.
  explicit PortalStandIn(const QString& dir, bool withPortal = true) : socket_(dir + "/bus") {
    const QString config = dir + "/bus.conf";
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
             socket_ +
             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n")
                .toUtf8());
    f.close();
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    daemon_.start(QStringLiteral("dbus-daemon"), {"--nofork", "--config-file=" + config});
    if (!daemon_.waitForStarted(10000)) return;
    // Ready once a client gets through.
    const QString name = QStringLiteral("portal-stand-in-%1").arg(reinterpret_cast<quintptr>(this));
    for (QDeadlineTimer limit(20000); !limit.hasExpired(); QThread::msleep(20)) {
      if (!QFile::exists(socket_)) continue;
      QDBusConnection c = QDBusConnection::connectToBus(address(), name);
      if (c.isConnected()) {
        connection_ = std::make_unique<QDBusConnection>(c);
        break;
      }
      QDBusConnection::disconnectFromBus(name);
    }
    if (!connection_ || !withPortal) return;
    thread_.start();
    object_ = std::make_unique<Settings>(*this);
    object_->moveToThread(&thread_);
    registered_ = connection_->registerVirtualObject(kPath, object_.get()) &&
                  connection_->registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
  }
  ~PortalStandIn() {
    if (connection_) {
      connection_->unregisterObject(kPath);
      QDBusConnection::disconnectFromBus(connection_->name());
    }
    thread_.quit();
    thread_.wait();
    object_.reset();
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }

  QString address() const { return "unix:path=" + socket_; }
  /// The address of the bus a stand-in started in `dir` listens on, known before it starts.
  static QString addressIn(const QString& dir) { return "unix:path=" + dir + "/bus"; }
  /// The bus is up (and the portal on it when asked for).
  bool ready(bool withPortal = true) const { return connection_ && (!withPortal || registered_); }

  /// Sets an appearance key; with `announce` the portal sends "SettingChanged".
  void set(const QString& key, const QVariant& value, bool announce = true) {
    {
      QMutexLocker lock(&mu_);
      values_[key] = value;
    }
    if (!announce || !connection_) return;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    signal << kNamespace << key << QVariant::fromValue(QDBusVariant(value));
    connection_->send(signal);
  }
  /// Removes an appearance key; "Read" then answers that it is not found.
  void unset(const QString& key) {
    QMutexLocker lock(&mu_);
    values_.erase(key);
  }
  /// The "Read" calls answered so far.
  int reads() const {
    QMutexLocker lock(&mu_);
    return reads_;
  }

 private:
  class Settings final : public QDBusVirtualObject {
   public:
    explicit Settings(PortalStandIn& owner) : owner_(owner) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
      if (message.interface() != kInterface || message.member() != QLatin1String("Read")) return false;
      const QVariantList args = message.arguments();
      QMutexLocker lock(&owner_.mu_);
      ++owner_.reads_;
      const auto found = args.size() == 2 && args[0].toString() == kNamespace
                             ? owner_.values_.find(args[1].toString())
                             : owner_.values_.end();
      if (found == owner_.values_.end()) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                 QStringLiteral("Requested setting not found")));
      } else {
        // The value in a variant in the reply's variant, as the portal's "Read" answers.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(found->second))))));
      }
      return true;
    }

   private:
    PortalStandIn& owner_;
  };

  QString socket_;
  QProcess daemon_;
  std::unique_ptr<QDBusConnection> connection_;
  QThread thread_;
  std::unique_ptr<Settings> object_;
  bool registered_ = false;
  mutable QMutex mu_;
  std::map<QString, QVariant> values_;
  int reads_ = 0;
};

}  // namespace app::testing
