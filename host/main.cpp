#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include "app/entry.h"

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQmlApplicationEngine engine;
  return QuarnAppMain(argc, argv, &engine);
}
