/*
 * Turns inotify events on a directory into callbacks for one file name in it. Start sets up the
 * watch and launches a read loop, which shares its state with the watcher object. Close posts the
 * shutdown to the executor, where the loop also runs, and the closed descriptor ends the loop.
 */
#include "component/resource/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace zentra::component::resource {

// Owned jointly by the watcher and the read loop, so it stays valid for a pending read after the
// watcher is gone.
struct FileWatcher::State {
  explicit State(asio::any_io_executor ex) : fd(ex) {}
  asio::posix::stream_descriptor fd;
  std::string name;
  std::function<void()> on_change;
  bool closed = false;  // touched on the executor only
};

namespace {

// Whether one of the events read names `name`.
bool Names(const char* buf, std::size_t n, const std::string& name) {
  bool found = false;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    // Copied out because the buffer does not promise the alignment an event header needs.
    std::memcpy(&ev, buf + at, sizeof ev);
    const std::size_t next = at + sizeof(inotify_event) + ev.len;
    if (next > n) break;
    const char* entry = buf + at + sizeof(inotify_event);
    // The kernel pads the name with NUL bytes and `len` counts them, so the comparison stops at
    // the first one.
    if (std::string_view(entry, ::strnlen(entry, ev.len)) == name) found = true;
    at = next;
  }
  return found;
}

Task<void> ReadLoop(std::shared_ptr<FileWatcher::State> s) {
  auto buf = std::make_unique<std::array<char, 8192>>();
  for (;;) {
    auto [ec, n] = co_await s->fd.async_read_some(asio::buffer(*buf), kAwait);
    if (ec || s->closed) co_return;
    // Several matching events in one read give a single call.
    if (Names(buf->data(), n, s->name) && s->on_change) s->on_change();
  }
}

}  // namespace

Result<std::shared_ptr<FileWatcher>> FileWatcher::Start(asio::any_io_executor executor, const std::string& path,
                                                        std::function<void()> on_change) {
  const std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  // A bare file name has no parent part and means the current directory.
  if (dir.empty()) dir = ".";
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Errorf("inotify: {}", Error::FromCode(std::error_code(errno, std::generic_category()))));
  // These two events mark finished content: a writer closed the file, or a file was renamed into
  // place.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("watch {}: {}", dir, Error::FromCode(std::error_code(err, std::generic_category()))));
  }
  auto s = std::make_shared<State>(executor);
  s->fd.assign(fd);
  s->name = p.filename().string();
  s->on_change = std::move(on_change);
  asio::co_spawn(executor, ReadLoop(s), asio::detached);
  return std::shared_ptr<FileWatcher>(new FileWatcher(std::move(s)));
}

FileWatcher::~FileWatcher() { Close(); }

// Later calls do nothing, as `state_` is gone. The lambda holds its own reference, and closing the
// descriptor cancels the waiting read.
void FileWatcher::Close() {
  if (!state_) return;
  asio::dispatch(state_->fd.get_executor(), [s = state_] {
    s->closed = true;
    s->on_change = nullptr;
    boost::system::error_code ec;
    s->fd.close(ec);
  });
  state_.reset();
}

}  // namespace zentra::component::resource
