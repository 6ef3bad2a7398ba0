#include "app/entry.h"

#include <QCoreApplication>

extern "C" int QuarnAppMain(int /*argc*/, char** /*argv*/) {
  // The user interface is started here once it exists; until then the
  // library only proves that it loads.
  return QCoreApplication::instance() != nullptr ? 0 : 1;
}
