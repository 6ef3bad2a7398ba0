#include "app/common/base/keychain_secret_store.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <qt6keychain/keychain.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace app::common {
namespace {

// The keychain's jobs answer through an event loop. They run on a thread of
// their own, one after the other, while the caller waits without running its
// own loop: a local loop on the caller's thread would deliver timers, clicks
// and deferred deletions in the middle of whatever called the store (a QML
// handler whose item is then deleted under it, an exit whose steps run again).
// The thread is made once and lives until the process ends: the keychain's own
// queue of jobs stays with the thread that ran its first job.
class KeychainThread {
 public:
  /// Runs `work` on the keychain's thread and waits for its end, at most `bound`;
  /// false when it did not end in time.
  bool run(std::function<void()> work, std::chrono::milliseconds bound) {
    QObject* context = start();
    if (QThread::currentThread() == context->thread()) {
      work();
      return true;
    }
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    QMetaObject::invokeMethod(
        context,
        [ended, work = std::move(work)] {
          work();
          ended->set_value();
        },
        Qt::QueuedConnection);
    return done.wait_for(bound) == std::future_status::ready;
  }

 private:
  QObject* start() {
    std::lock_guard lock(mu_);
    if (context_ != nullptr) return context_;
    auto* thread = new QThread;  // never destroyed: it may be used until the process ends
    thread->setObjectName(QStringLiteral("keychain"));
    context_ = new QObject;
    context_->moveToThread(thread);
    thread->start();
    return context_;
  }

  std::mutex mu_;
  QObject* context_ = nullptr;
};

KeychainThread& keychainThread() {
  static auto* thread = new KeychainThread;
  return *thread;
}

/// How a keychain job ended.
struct Outcome {
  QKeychain::Error error = QKeychain::OtherError;
  std::string text;
  std::optional<std::string> secret;  // what a read found
};

// Runs the job that `make` gives to its end on the keychain's thread.
Outcome runJob(std::function<std::unique_ptr<QKeychain::Job>()> make) {
  if (QCoreApplication::instance() == nullptr) return {QKeychain::OtherError, "no application object", {}};
  // Shared with the keychain's thread, which may still write it once the caller has stopped waiting.
  auto outcome = std::make_shared<Outcome>();
  const bool ended = keychainThread().run(
      [make = std::move(make), outcome] {
        std::unique_ptr<QKeychain::Job> job = make();
        job->setAutoDelete(false);
        QEventLoop loop;
        bool finished = false;
        QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
          finished = true;
          loop.quit();
        });
        job->start();
        if (!finished) loop.exec();
        outcome->error = job->error();
        outcome->text = job->errorString().toStdString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job.get()); read && job->error() == QKeychain::NoError)
          outcome->secret = read->textData().toStdString();
      },
      KeychainSecretStore::kAnswerBound);
  if (!ended) return {QKeychain::OtherError, "the keychain did not answer in time", {}};
  return *outcome;
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service) : service_(std::move(service)) {}

Result<std::optional<std::string>> KeychainSecretStore::read(const std::string& key) {
  const QString service = QString::fromStdString(service_), name = QString::fromStdString(key);
  const Outcome done = runJob([service, name] {
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(service);
    job->setKey(name);
    return job;
  });
  if (done.error == QKeychain::EntryNotFound) return std::optional<std::string>();
  if (done.error != QKeychain::NoError) return fail(done.text);
  return done.secret;
}

Result<void> KeychainSecretStore::write(const std::string& key, const std::string& secret) {
  const QString service = QString::fromStdString(service_), name = QString::fromStdString(key),
                text = QString::fromStdString(secret);
  const Outcome done = runJob([service, name, text] {
    auto job = std::make_unique<QKeychain::WritePasswordJob>(service);
    job->setKey(name);
    job->setTextData(text);
    return job;
  });
  if (done.error != QKeychain::NoError) return fail(done.text);
  return {};
}

Result<void> KeychainSecretStore::remove(const std::string& key) {
  const QString service = QString::fromStdString(service_), name = QString::fromStdString(key);
  const Outcome done = runJob([service, name] {
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(service);
    job->setKey(name);
    return job;
  });
  if (done.error != QKeychain::NoError && done.error != QKeychain::EntryNotFound) return fail(done.text);
  return {};
}

}  // namespace app::common
