/*
 * Keeps one web engine profile per chat name and decides which requests its pages may make. The
 * first call for a name builds the profile with its request filter; later calls reuse both and
 * only swap in the new caller's owner and main-frame rule, which the filter consults as requests
 * come in.
 */
#include "app/chat/web_profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QWebEngineUrlRequestInterceptor>
#include <QtWebEngineQuick/QQuickWebEngineProfile>

#include <map>

#include "app/chat/chat_services.h"
#include "app/chat/web_chat.h"

namespace app::chat {

namespace {

class ChatRequestFilter final : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    bool allowed = false;
    if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) {
      // The owner is tested first, so a rule that captured the owner's state is not called once
      // that object is gone. An empty rule also blocks.
      allowed = owner && mainFrameAllowed && mainFrameAllowed(url);
    } else {
      // Subframes land here too, with scripts, images and sockets; plain http or data: is refused.
      allowed = url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("wss");
    }
    if (allowed) return;
    info.block(true);
    if (chatServices().log) chatServices().log("客服页面拦截请求: " + originForLog(url));
  }

  // Turns null by itself when the object is destroyed.
  QPointer<QObject> owner;
  std::function<bool(const QUrl&)> mainFrameAllowed;
};

struct Profile {
  QQuickWebEngineProfile* profile = nullptr;
  ChatRequestFilter* filter = nullptr;
};

}  // namespace

QObject* chatProfile(const QString& name, const QString& storageDir, const QString& userAgent, QObject* owner,
                     std::function<bool(const QUrl&)> mainFrameAllowed) {
  static std::map<QString, Profile> profiles;
  // A new name inserts an empty entry, whose null profile triggers the setup below. Once it is set
  // up, a different storageDir or userAgent has no effect.
  Profile& p = profiles[name];
  if (p.profile == nullptr) {
    // Kept for the run, gone with the application object.
    p.profile = new QQuickWebEngineProfile(QCoreApplication::instance());
    p.profile->setStorageName(QStringLiteral("chat-") + name);
    if (!storageDir.isEmpty()) {
      const QString dir = QDir(storageDir).filePath(name);
      QDir().mkpath(dir);
      // The chat's cookies and storage are the user's session with the service.
      QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      p.profile->setPersistentStoragePath(dir);
      p.profile->setCachePath(QDir(dir).filePath(QStringLiteral("cache")));
    }
    p.profile->setPersistentCookiesPolicy(QQuickWebEngineProfile::AllowPersistentCookies);
    if (!userAgent.isEmpty()) p.profile->setHttpUserAgent(userAgent);
    p.filter = new ChatRequestFilter(p.profile);
    p.profile->setUrlRequestInterceptor(p.filter);
  }
  // The latest caller wins: its rule replaces that of the previous owner, even if that one still
  // lives.
  p.filter->owner = owner;
  p.filter->mainFrameAllowed = std::move(mainFrameAllowed);
  return p.profile;
}

}  // namespace app::chat
