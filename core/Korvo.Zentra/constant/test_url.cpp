/*
 * Keeps one process-wide string behind a mutex, so threads may read and replace it concurrently.
 */
#include "constant/test_url.h"

#include <mutex>

namespace zentra::constant {
namespace {

std::mutex g_mu;
std::string& Url() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static std::string* url = new std::string(kBuiltinTestURL);
  return *url;
}

}  // namespace

std::string DefaultTestURL() {
  std::lock_guard lock(g_mu);
  // Returned as a copy made under the lock, because a later set changes the string in place.
  return Url();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(g_mu);
  Url() = std::move(url);
}

}  // namespace zentra::constant
