#pragma once

// What the chats' web views need before the application object exists: the
// "crisp" scheme registered (with no handler, so nothing loads from it) and
// Qt WebEngine initialised. The host's main and the main of every test that
// opens a web view call it first.

#include <QWebEngineUrlScheme>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace app::chat {

inline void prepareWebEngine() {
  QWebEngineUrlScheme crisp("crisp");
  QWebEngineUrlScheme::registerScheme(crisp);
  QtWebEngineQuick::initialize();
}

}  // namespace app::chat
