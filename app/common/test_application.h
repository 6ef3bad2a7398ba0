#pragma once

// A Qt application object for the length of one test, for tests that need
// an event loop on their thread.

#include <QCoreApplication>

namespace app::common {

class TestApplication {
 public:
  TestApplication() : app_(argc_, argv_) {}

 private:
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_;
};

}  // namespace app::common
