#include <QCoreApplication>

#include "app/entry.h"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  return QuarnAppMain(argc, argv);
}
