/*
 * Ties a web page that shows a customer-service chat to the app and confines its main frame to the
 * chat's origin. The view reports load starts, ends and address changes; from these the code
 * settles which outcome belongs to the latest load and which page is showing, and the bridge
 * answers only while that page passes the origin check. Scripts leave as signals and their results
 * come back through the bridge by id, or fail on a timer. The destructor cancels timers and
 * waiting scripts, because their callbacks use the object directly.
 */
#include "app/chat/web_chat.h"

#include <QJsonDocument>
#include <QRandomGenerator>

#include "app/chat/chat_scripts.h"
#include "app/chat/web_profile.h"
#include "app/common/dialog_service.h"
#include "app/l10n/app_localizations.h"

namespace app::chat {

namespace {

// The web view's permission features, in the order of its enumeration.
enum Feature { audio, video, audioVideo, location, screen, screenAudio, notifications };

/// The question for a feature the user is asked about; empty for one that is denied unasked.
QString question(int feature) {
  auto& t = l10n::appLocalizations();
  switch (feature) {
    case audio: return t.chatPermissionMicrophone();
    case video: return t.chatPermissionCamera();
    case audioVideo: return t.chatPermissionCameraMicrophone();
    case location: return t.chatPermissionLocation();
    case screen:
    case screenAudio: return t.chatPermissionScreen();
    case notifications: return t.chatPermissionNotifications();
    default: return {};
  }
}

// Names an error domain by its index, so 2 gives "connection"; a number outside the table is shown
// as digits, so 9 gives "9".
QString errorType(int domain) {
  static const char* const names[] = {"none", "internal", "connection", "certificate", "http", "ftp", "dns"};
  return domain >= 0 && domain < static_cast<int>(std::size(names)) ? QString::fromLatin1(names[domain])
                                                                      : QString::number(domain);
}

// Keeps schemes such as file or javascript from being handed to the system browser.
bool isWeb(const QUrl& url) { return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"); }

}  // namespace

std::string originForLog(const QUrl& url) {
  if (url.host().isEmpty()) return url.scheme().toStdString() + ":";
  const QString port = url.port() < 0 ? QString() : ':' + QString::number(url.port());
  return (url.scheme() + "://" + url.host(QUrl::FullyEncoded) + port).toStdString();
}

QString ChatBridge::call(const QString& nonce, const QString& name, const QString& argsJson) {
  if (!chat_.bridgeOpen(nonce)) return {};
  // Text that is not a JSON array gives an empty array, so the handler still runs, without
  // arguments.
  const QJsonArray args = QJsonDocument::fromJson(argsJson.toUtf8()).array();
  const QJsonValue answer = chat_.callHandler(name, args);
  if (answer.isUndefined()) return {};
  return jsLiteral(answer);
}

void ChatBridge::reply(const QString& nonce, int id, bool ok, const QString& valueJson) {
  if (!chat_.bridgeOpen(nonce)) return;
  // The brackets turn a bare value such as true into an array that array() can read; an empty or
  // unparsable value leaves no element and becomes null.
  const QJsonArray wrapped = QJsonDocument::fromJson(("[" + valueJson + "]").toUtf8()).array();
  chat_.evaluated(id, ok, wrapped.isEmpty() ? QJsonValue() : wrapped.first());
}

WebChat::WebChat(const QString& profileName, QUrl startUrl, bool usesBridge, QString userAgent, QObject* parent)
    : QObject(parent),
      services_(chatServices()),
      profileName_(profileName),
      startUrl_(std::move(startUrl)),
      usesBridge_(usesBridge),
      userAgent_(std::move(userAgent)),
      nonce_(QString::number(QRandomGenerator::system()->generate64(), 36) +
             QString::number(QRandomGenerator::system()->generate64(), 36)),
      bridge_(*this) {}

WebChat::~WebChat() {
  for (common::Scheduler::TimerId id : timers_) services_.scheduler->cancel(id);
  for (auto& [id, e] : evaluations_) services_.scheduler->cancel(e.timer);
}

// The label names the coming attempt, so one failure gives 2/3. After three failures it would read
// 4/3, but showRetry() is false by then.
QString WebChat::retryLabel() const { return QStringLiteral("重试 (%1/%2)").arg(retryCount_ + 1).arg(kMaxRetries); }

QObject* WebChat::profile() {
  // The guarded pointer makes the callback refuse every address once this object is gone.
  return chatProfile(profileName_, services_.storageDir, userAgent_, this,
                     [self = QPointer<WebChat>(this)](const QUrl& url) { return self && self->allowsMainFrame(url); });
}

QString WebChat::bridgeSource() const { return usesBridge_ ? bridgeScript(nonce_) : QString(); }

bool WebChat::allowsMainFrame(const QUrl& url) const {
  const QString origin = httpsOrigin(startUrl_);
  // An empty origin matches nothing; otherwise two addresses that both lack one would compare as
  // equal.
  return !origin.isEmpty() && httpsOrigin(url) == origin;
}

bool WebChat::bridgeOpen(const QString& nonce) const {
  // The page address is compared at each call, so the bridge closes as soon as the view reports a
  // page elsewhere, even if the nonce is right.
  return usesBridge_ && nonce == nonce_ && allowsMainFrame(pageUrl_);
}

void WebChat::loadStarted(int view, const QUrl& url) {
  // The view reports a start and a stop even for a navigation it was
  // refused: neither belongs to a load of the page.
  if (view != generation_ || url == refusedUrl_) return;
  ++openLoads_;
  latestLoad_ = url;
  pageUrl_ = url;
  pageLoadStarted();
}

bool WebChat::endsLatestLoad(int view, const QUrl& url) {
  if (view != generation_ || openLoads_ == 0) return false;
  // A newer load began before this one ended: this outcome is the older
  // load's, unless it is at the newer one's address (a start that never
  // reported its end must not hide the latest outcome).
  if (--openLoads_ > 0 && url != latestLoad_) return false;
  // Also forgets starts whose end was never reported: after two starts, an end at the newer
  // address lowers the count to 1 and then clears it, so a repeated report is ignored.
  openLoads_ = 0;
  return true;
}

void WebChat::loadStopped(int view, const QUrl& url) {
  if (view == generation_ && url == refusedUrl_) {
    // The page it would have left is still the one shown.
    if (pageUrl_ == url) pageUrl_ = shownUrl_;
    return;
  }
  endsLatestLoad(view, url);
}

void WebChat::loadFinished(int view, const QUrl& url, bool ok, int errorDomain, int errorCode,
                           const QString& errorString) {
  if (!endsLatestLoad(view, url)) return;
  pageUrl_ = shownUrl_ = url;
  if (ok) return pageLoaded();
  QString description = errorString;
  if (description.isEmpty()) description = QString::number(errorCode);
  log("客服页面加载错误: " + originForLog(url) + " " + errorType(errorDomain).toStdString());
  pageFailed(errorType(errorDomain), description);
}

void WebChat::urlChanged(const QUrl& url) { pageUrl_ = shownUrl_ = url; }

bool WebChat::navigationAllowed(const QUrl& url, bool mainFrame) {
  // The origin lock covers the main frame alone: a subframe may use any https or wss host, and a
  // refused one is neither logged nor opened in the browser.
  if (!mainFrame) {
    const QString s = url.scheme();
    return s == QLatin1String("https") || s == QLatin1String("wss") || url == QUrl(QStringLiteral("about:blank")) ||
           url == QUrl(QStringLiteral("about:srcdoc"));
  }
  if (allowsMainFrame(url)) return true;
  // Kept because the view still reports a start and a stop for this address, which loadStarted()
  // and loadStopped() recognise by it.
  refusedUrl_ = url;
  log("客服页面拒绝打开: " + originForLog(url));
  if (isWeb(url) && services_.openExternal) services_.openExternal(url);
  return false;
}

void WebChat::newWindowRequested(const QUrl& url) {
  log("客服页面拒绝新窗口: " + originForLog(url));
  if (isWeb(url) && services_.openExternal) services_.openExternal(url);
}

void WebChat::permissionRequested(const QUrl& origin, int feature) {
  if (question(feature).isEmpty() || !allowsMainFrame(origin) || services_.dialogs == nullptr) {
    // A refusal without a dialog is still announced, so each request gets a decision.
    emit permissionDecided(origin, feature, false);
    return;
  }
  ask(origin, feature);
}

void WebChat::ask(const QUrl& origin, int feature) {
  auto& t = l10n::appLocalizations();
  common::MessageDialog d;
  d.title = t.onlineCustomerService().toStdString();
  d.message = question(feature).toStdString() + "\n" + originForLog(origin);
  d.cancelText = t.cancel().toStdString();
  d.confirmText = t.confirm().toStdString();
  services_.dialogs->showMessage(d).then(this, [this, origin, feature](const std::optional<bool>& answer) {
    emit permissionDecided(origin, feature, answer.value_or(false));
  });
}

QJsonValue WebChat::callHandler(const QString& name, const QJsonArray& args) { return handle(name, args); }

QJsonValue WebChat::handle(const QString&, const QJsonArray&) { return QJsonValue(QJsonValue::Undefined); }

// The entry and its timer exist before the script is sent, so a reply that arrives during the emit
// already finds them.
void WebChat::evaluate(const QString& body, std::function<void(bool, const QJsonValue&)> done) {
  const int id = nextEvaluation_++;
  Evaluation& e = evaluations_[id];
  e.done = std::move(done);
  e.timer = services_.scheduler->start(kScriptTimeout, [this, id] {
    auto it = evaluations_.find(id);
    if (it == evaluations_.end()) return;
    // Taken out of the map before it runs, so the callback may itself start or drop evaluations.
    auto fn = std::move(it->second.done);
    evaluations_.erase(it);
    fn(false, QStringLiteral("脚本无响应"));
  });
  emit runScript(asyncCall(id, body));
}

// A reply that comes after the timeout or after dropEvaluations() finds no entry and is ignored,
// so a callback runs at most once.
void WebChat::evaluated(int id, bool ok, const QJsonValue& value) {
  auto it = evaluations_.find(id);
  if (it == evaluations_.end()) return;
  services_.scheduler->cancel(it->second.timer);
  auto fn = std::move(it->second.done);
  evaluations_.erase(it);
  fn(ok, value);
}

void WebChat::dropEvaluations() {
  for (auto& [id, e] : evaluations_) services_.scheduler->cancel(e.timer);
  evaluations_.clear();
}

common::Scheduler::TimerId WebChat::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // The callback must remove its own id, which is known only after start() returns; the shared
  // cell carries it there.
  auto id = std::make_shared<common::Scheduler::TimerId>(0);
  *id = services_.scheduler->start(delay, [this, id, fn = std::move(fn)] {
    timers_.erase(*id);
    fn();
  });
  timers_.insert(*id);
  return *id;
}

// Clears the caller's variable too, so a second cancel through it does nothing.
void WebChat::cancel(common::Scheduler::TimerId& id) {
  if (id == 0) return;
  services_.scheduler->cancel(id);
  timers_.erase(id);
  id = 0;
}

void WebChat::freshView() {
  dropEvaluations();
  pageUrl_ = QUrl();
  // From here on, load reports made for the previous view carry an old number and are ignored.
  ++generation_;
  openLoads_ = 0;
  latestLoad_ = QUrl();
  shownUrl_ = QUrl();
  refusedUrl_ = QUrl();
}

// The first three failures wait 2, 4 and 6 seconds; a fourth finds the count at its limit and
// schedules nothing. A retry still pending is replaced, so at most one waits.
void WebChat::countFailure(std::function<void()> retry) {
  if (retryCount_ >= kMaxRetries) return;
  ++retryCount_;
  cancel(retryTimer_);
  retryTimer_ = after(std::chrono::seconds(2) * retryCount_, [this, retry = std::move(retry)] {
    // The timer has fired, so its id is cleared before retry() can cancel or replace it.
    retryTimer_ = 0;
    retry();
  });
}

void WebChat::log(const std::string& line) const {
  if (services_.log) services_.log(line);
}

}  // namespace app::chat
