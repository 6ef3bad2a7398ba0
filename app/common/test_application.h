#pragma once

// A Qt application object for the length of one test, for tests that need
// an event loop on their thread. When the process already has one (a GUI
// application a view fixture made for the whole run), the test uses that:
// a second application object would replace the first one's globals and,
// once gone, leave Qt's animation timer calling into freed objects.

#include <QCoreApplication>

#include <optional>

namespace app::common {

/// An application object of type `App` (a QGuiApplication or QApplication)
/// for the rest of the run, made unless the process has one already: for
/// fixtures that show windows.
template <class App>
void keepApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  new App(argc, argv);
}

class TestApplication {
 public:
  TestApplication() {
    if (QCoreApplication::instance() == nullptr) app_.emplace(argc_, argv_);
  }

 private:
  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  std::optional<QCoreApplication> app_;
};

}  // namespace app::common
