#include "app/entry.h"

#include <QCoreApplication>

#include "app/main.h"

extern "C" int QuarnAppMain(int /*argc*/, char** /*argv*/) {
  if (QCoreApplication::instance() == nullptr) return 1;
  return app::appMain();
}
