#pragma once
// Reports changes of one file: a write that ended, or another file renamed
// onto it (how editors and our own safe writes replace a file). Watches the
// file's directory with inotify, so that a replaced file is still followed.

#include <functional>
#include <memory>
#include <string>

#include "common/coro/asio.h"
#include "common/errors/error.h"

namespace zentra::component::resource {

class FileWatcher {
 public:
  /// Starts watching `path`; `on_change` runs on `executor` once per change.
  /// Fails when the directory cannot be watched.
  static Result<std::shared_ptr<FileWatcher>> Start(asio::any_io_executor executor, const std::string& path,
                                                    std::function<void()> on_change);
  ~FileWatcher();
  /// Stops watching; `on_change` is not called after the close has run.
  void Close();

  struct State;

 private:
  explicit FileWatcher(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};
using FileWatcherPtr = std::shared_ptr<FileWatcher>;

}  // namespace zentra::component::resource
