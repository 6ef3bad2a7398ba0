#include <QApplication>
#include <QQmlApplicationEngine>

#include "app/chat/web_engine_setup.h"
#include "app/entry.h"

int main(int argc, char** argv) {
  // The chats' web views need this before the application object.
  app::chat::prepareWebEngine();
  // A widget application, as the tray icon and its menu are widgets.
  QApplication application(argc, argv);
  QQmlApplicationEngine engine;
  return QuarnAppMain(argc, argv, &engine);
}
