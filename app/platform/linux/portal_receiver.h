#pragma once

// The receiver of the settings portal's "SettingChanged" signal, which a
// bus connection can deliver only to a slot. The slot takes the message
// whole: its three arguments are the namespace, the key and the value.

#include <QDBusMessage>
#include <QObject>

#include <functional>

namespace app::platform::portal {

class SettingChangedReceiver final : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(const QString& nameSpace, const QString& key, const QVariant& value)>;
  explicit SettingChangedReceiver(Handler handler, QObject* parent = nullptr)
      : QObject(parent), handler_(std::move(handler)) {}

 public slots:
  void settingChanged(const QDBusMessage& message);

 private:
  Handler handler_;
};

}  // namespace app::platform::portal
