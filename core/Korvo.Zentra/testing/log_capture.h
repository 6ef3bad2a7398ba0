#pragma once
// The engine log's lines, captured for as long as the value lives.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zentra::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetOutputForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Every line so far, joined.
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  /// The lines that contain `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }
  /// Waits until `n` lines contain `text`; false when `timeout` passes first.
  bool WaitFor(std::string_view text, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(text) >= n; });
  }

 private:
  int CountLocked(std::string_view text) const {
    int seen = 0;
    for (const auto& l : lines_) seen += l.find(text) != std::string::npos;
    return seen;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace zentra::testing
