#include "app/entry.h"

#include <QGuiApplication>

#include "app/main.h"

extern "C" int QuarnAppMain(int /*argc*/, char** /*argv*/, QQmlEngine* engine) {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr || engine == nullptr) return 1;
  return app::appMain(*engine);
}
