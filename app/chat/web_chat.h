#pragma once

// What the three chat views share: the web view's start address and profile,
// the lock on the chat's origin (main-frame navigations, new windows, the
// bridge and permission requests), the bridge's handlers, scripts evaluated
// as asynchronous bodies, the retry count and its button, and the timers on
// the app's scheduler (all dropped with the view). The QML view reports to
// it and carries out what its signals ask.

#include <QJsonArray>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "app/chat/chat_services.h"
#include "app/common/scheduler.h"

namespace app::chat {

class WebChat;

/// The one object the pages reach through the web channel.
class ChatBridge final : public QObject {
  Q_OBJECT
 public:
  explicit ChatBridge(WebChat& chat) : QObject(nullptr), chat_(chat) {}
  /// A handler call: the JSON text of its answer, empty for none.
  Q_INVOKABLE QString call(const QString& nonce, const QString& name, const QString& argsJson);
  /// The outcome of an asynchronous script.
  Q_INVOKABLE void reply(const QString& nonce, int id, bool ok, const QString& valueJson);

 private:
  WebChat& chat_;
};

/// The load states of the Crisp and SaleSmartly views.
enum class LoadState { initial, loading, loaded, error };

class WebChat : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(int retryCount READ retryCount NOTIFY changed)
  Q_PROPERTY(QString retryLabel READ retryLabel NOTIFY changed)
  Q_PROPERTY(bool showRetry READ showRetry NOTIFY changed)
  Q_PROPERTY(int generation READ generation NOTIFY changed)
  Q_PROPERTY(QUrl startUrl READ startUrl CONSTANT)
  Q_PROPERTY(QObject* profile READ profile CONSTANT)
  Q_PROPERTY(QObject* bridge READ bridge CONSTANT)
  Q_PROPERTY(QString bridgeSource READ bridgeSource CONSTANT)

 public:
  static constexpr int kMaxRetries = 3;
  static constexpr std::chrono::milliseconds kScriptTimeout{10000};

  ~WebChat() override;

  QString errorMessage() const { return errorMessage_; }
  int retryCount() const { return retryCount_; }
  /// "重试 (2/3)": the count plus one, of three.
  QString retryLabel() const;
  bool showRetry() const { return retryCount_ < kMaxRetries; }
  /// Moves on at every fresh web view; the view is made anew for each.
  int generation() const { return generation_; }
  QUrl startUrl() const { return startUrl_; }
  /// The chat's own web profile (made on first use).
  QObject* profile();
  /// None for a chat without a bridge.
  QObject* bridge() { return usesBridge_ ? &bridge_ : nullptr; }
  /// The script run at document creation in the main frame; empty without a bridge.
  QString bridgeSource() const;
  /// Whether a main-frame address is on the chat's origin.
  virtual bool allowsMainFrame(const QUrl& url) const;

  // What the view reports. `view` is the generation the reporting web view
  // was made for: a view replaced since reports for no load of this chat.
  Q_INVOKABLE void loadStarted(int view, const QUrl& url);
  /// `errorDomain` is the web view's error domain (0 none, 1 internal,
  /// 2 connection, 3 certificate, 4 HTTP, 5 FTP, 6 DNS).
  Q_INVOKABLE void loadFinished(int view, const QUrl& url, bool ok, int errorDomain, int errorCode,
                                const QString& errorString);
  /// A load that ended without an outcome (stopped, or replaced by a newer one).
  Q_INVOKABLE void loadStopped(int view, const QUrl& url);
  Q_INVOKABLE void urlChanged(const QUrl& url);
  /// Whether the view may follow a navigation. A refused main-frame
  /// navigation to an http(s) address opens in the system browser.
  Q_INVOKABLE bool navigationAllowed(const QUrl& url, bool mainFrame);
  /// A new window is never opened here: http(s) addresses go to the system browser.
  Q_INVOKABLE void newWindowRequested(const QUrl& url);
  /// Asks the user (through the dialog service) for a feature of the web
  /// view's permission enumeration; the answer comes as `permissionDecided`.
  Q_INVOKABLE void permissionRequested(const QUrl& origin, int feature);
  /// The retry button.
  Q_INVOKABLE virtual void retry() = 0;
  /// Reloads the page (the app bar's refresh action).
  Q_INVOKABLE void refresh() { emit reloadRequested(); }

  /// The handler call of the page, once the bridge has checked the caller.
  QJsonValue callHandler(const QString& name, const QJsonArray& args);
  void evaluated(int id, bool ok, const QJsonValue& value);
  bool bridgeOpen(const QString& nonce) const;

 signals:
  void changed();
  /// For the view: run `script` in the main frame's page world.
  void runScript(const QString& script);
  void reloadRequested();
  void permissionDecided(const QUrl& origin, int feature, bool granted);

 protected:
  WebChat(const QString& profileName, QUrl startUrl, bool usesBridge, QString userAgent, QObject* parent);

  /// Evaluates `body` as an asynchronous function; `done` gets its value, or
  /// false and the error's text. No answer within `kScriptTimeout` is an error.
  void evaluate(const QString& body, std::function<void(bool ok, const QJsonValue& value)> done);
  /// Forgets the scripts still running (their answers are dropped).
  void dropEvaluations();
  /// Runs `fn` after `delay` while this view lives.
  common::Scheduler::TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(common::Scheduler::TimerId& id);
  /// A fresh web view is put in place.
  void freshView();
  /// After an error: while retries are left, counts one more and runs
  /// `retry` after the new count times 2 s.
  void countFailure(std::function<void()> retry);
  void cancelRetry() { cancel(retryTimer_); }
  void log(const std::string& line) const;

  virtual QJsonValue handle(const QString& name, const QJsonArray& args);
  virtual void pageLoadStarted() {}
  /// A completed load of the main frame.
  virtual void pageLoaded() = 0;
  /// A failed load: the error's type and description.
  virtual void pageFailed(const QString& type, const QString& description) = 0;

  ChatServices& services_;
  QString errorMessage_;
  int retryCount_ = 0;
  QUrl pageUrl_;

 private:
  struct Evaluation {
    std::function<void(bool, const QJsonValue&)> done;
    common::Scheduler::TimerId timer = 0;
  };
  void ask(const QUrl& origin, int feature);

  QString profileName_;
  QUrl startUrl_;
  bool usesBridge_;
  QString userAgent_;
  QString nonce_;
  ChatBridge bridge_;
  /// Whether a finish of `view` at `url` is the outcome of the latest load
  /// (each start is followed by one end, in order); it counts that load done.
  bool endsLatestLoad(int view, const QUrl& url);

  int generation_ = 0;
  int openLoads_ = 0;  // of the current view: started, not yet ended
  QUrl latestLoad_;
  /// The address of the page the view shows: its last finished load, or the
  /// address it reported.
  QUrl shownUrl_;
  /// The last main-frame address the view was refused: its start and stop
  /// are no load of the page.
  QUrl refusedUrl_;
  int nextEvaluation_ = 1;
  std::map<int, Evaluation> evaluations_;
  std::set<common::Scheduler::TimerId> timers_;
  common::Scheduler::TimerId retryTimer_ = 0;
};

/// A chat view with the load states, whose web view is gone in `error`
/// (the Crisp and SaleSmartly views).
class StatedChat : public WebChat {
  Q_OBJECT
  Q_PROPERTY(int state READ stateValue NOTIFY changed)
  Q_PROPERTY(bool viewShown READ viewShown NOTIFY changed)
  Q_PROPERTY(bool loadingCover READ loadingCover NOTIFY changed)

 public:
  LoadState state() const { return state_; }
  int stateValue() const { return static_cast<int>(state_); }
  bool viewShown() const { return state_ != LoadState::error; }
  bool loadingCover() const { return state_ == LoadState::loading; }

 protected:
  using WebChat::WebChat;
  LoadState state_ = LoadState::initial;
};

/// The origin of an address (scheme, host, port) as logs show it.
std::string originForLog(const QUrl& url);

}  // namespace app::chat
