/*
 * Bridges the host's C calls to the app: start-up runs directly on the caller's thread, window
 * calls are queued to the application object's thread.
 */
#include "app/entry.h"

#include <QGuiApplication>
#include <QMetaObject>

#include "app/common/window_ext.h"
#include "app/main.h"

extern "C" int QuarnAppMain(int /*argc*/, char** /*argv*/, QQmlEngine* engine) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr || engine == nullptr) return 1;
  return app::appMain(*engine);
}

extern "C" void QuarnWindowExtCall(const char* method) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || method == nullptr) return;
  // Copies the text first, as the caller's buffer may be gone later.
  QMetaObject::invokeMethod(
      app, [name = QString::fromUtf8(method)] { app::common::windowExtManager().handleCall(name); },
      Qt::QueuedConnection);
}
