#pragma once

// The web profiles of the chats: one per chat, made on first use and kept
// for the run, each with its storage of its own under the app's data
// directory and shared with nothing. Its request filter lets the main frame
// load only what the chat in front allows and everything else only over
// https and wss. The only place that includes Qt WebEngine.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace app::chat {

/// The profile `name` (a QQuickWebEngineProfile for the view's `profile`),
/// storing under `storageDir`/`name`, with `userAgent` unless empty. Its
/// main-frame rule is `mainFrameAllowed` while `owner` lives; without a
/// living owner no main frame loads.
QObject* chatProfile(const QString& name, const QString& storageDir, const QString& userAgent, QObject* owner,
                     std::function<bool(const QUrl&)> mainFrameAllowed);

}  // namespace app::chat
