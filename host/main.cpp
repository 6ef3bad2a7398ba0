#include <QApplication>
#include <QQmlApplicationEngine>

#include "app/entry.h"

int main(int argc, char** argv) {
  // A widget application, as the tray icon and its menu are widgets.
  QApplication application(argc, argv);
  QQmlApplicationEngine engine;
  return QuarnAppMain(argc, argv, &engine);
}
