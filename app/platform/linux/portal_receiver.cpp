/*
 * Splits a change signal into namespace, key and value for the handler, dropping messages without
 * exactly three arguments.
 */
#include "app/platform/linux/portal_receiver.h"

namespace app::platform::portal {

void SettingChangedReceiver::settingChanged(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (args.size() == 3) handler_(args[0].toString(), args[1].toString(), args[2]);
}

}  // namespace app::platform::portal
