#pragma once

// Stands in for the desktop's opener of web addresses in a road: while it
// lives, every http and https address the app opens is recorded, not opened.

#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace app::e2e {

class RecordingOpener final : public QObject {
  Q_OBJECT
 public:
  RecordingOpener() {
    for (const char* scheme : {"http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "open");
  }
  ~RecordingOpener() override {
    for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
  }
  QStringList opened;

 public slots:
  void open(const QUrl& url) { opened << url.toString(); }
};

}  // namespace app::e2e
