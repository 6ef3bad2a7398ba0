#include "app/common/base/keychain_secret_store.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <qt6keychain/keychain.h>

namespace app::common {
namespace {

// Runs `job` to its end on a local event loop; the error text, or none.
std::optional<std::string> runJob(QKeychain::Job& job) {
  if (QCoreApplication::instance() == nullptr) return std::string("no application object");
  job.setAutoDelete(false);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  if (job.error() == QKeychain::NoError) return std::nullopt;
  return job.errorString().toStdString();
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service) : service_(std::move(service)) {}

Result<std::optional<std::string>> KeychainSecretStore::read(const std::string& key) {
  QKeychain::ReadPasswordJob job(QString::fromStdString(service_));
  job.setKey(QString::fromStdString(key));
  if (auto err = runJob(job)) {
    if (job.error() == QKeychain::EntryNotFound) return std::optional<std::string>();
    return fail(*err);
  }
  return std::optional<std::string>(job.textData().toStdString());
}

Result<void> KeychainSecretStore::write(const std::string& key, const std::string& secret) {
  QKeychain::WritePasswordJob job(QString::fromStdString(service_));
  job.setKey(QString::fromStdString(key));
  job.setTextData(QString::fromStdString(secret));
  if (auto err = runJob(job)) return fail(*err);
  return {};
}

Result<void> KeychainSecretStore::remove(const std::string& key) {
  QKeychain::DeletePasswordJob job(QString::fromStdString(service_));
  job.setKey(QString::fromStdString(key));
  if (auto err = runJob(job)) {
    if (job.error() == QKeychain::EntryNotFound) return {};
    return fail(*err);
  }
  return {};
}

}  // namespace app::common
