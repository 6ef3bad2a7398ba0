#include "core/server.h"

#include <charconv>
#include <future>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "common/coro/io_pool.h"
#include "core/dispatcher.h"
#include "log/log.h"

namespace core {
namespace {

using zentra::Error;
using zentra::Errorf;
using zentra::Fail;
using zentra::kAwait;
using zentra::Result;
using zentra::Task;

// Whether the whole text is a decimal integer, an optional sign included.
bool IsInteger(std::string_view s, long long& value) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

AppLink::AppLink(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)), socket_(strand_) {}

Result<void> AppLink::Dial(std::string_view address) {
  boost::system::error_code ec;
  long long port = 0;
  if (IsInteger(address, port)) {
    const std::string target = fmt::format("127.0.0.1:{}", address);
    if (port < 0 || port > 65535) return Fail(Errorf("dial tcp {}: address {}: invalid port", target, address));
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    socket_.connect(asio::generic::stream_protocol::endpoint(ep), ec);
    if (ec) return Fail(Errorf("dial tcp {}: connect: {}", target, Error::FromCode(ec)));
  } else {
    asio::local::stream_protocol::endpoint ep{std::string(address)};
    socket_.connect(asio::generic::stream_protocol::endpoint(ep), ec);
    if (ec) return Fail(Errorf("dial unix {}: connect: {}", address, Error::FromCode(ec)));
  }
  std::lock_guard lock(mu_);
  open_ = true;
  return {};
}

AppLink::Queued AppLink::Queue(std::string line, bool batched, bool record, bool forced) {
  std::lock_guard lock(mu_);
  if (!open_ || (!forced && pending_bytes_ + line.size() > kMaxPendingOutput)) return Queued::kRefused;
  pending_bytes_ += line.size();
  if (record) pending_record_bytes_ += line.size();
  pending_.push_back(Line{std::move(line), record, ++queued_seq_});
  if (record && pending_record_bytes_ > kMaxPendingRecords) DropOldRecords();
  if (writing_) return Queued::kWaiting;
  if (batched) {
    if (batch_armed_) return Queued::kWaiting;
    batch_armed_ = true;
    return Queued::kStart;
  }
  writing_ = true;
  return Queued::kStart;
}

void AppLink::DropOldRecords() {
  // The oldest first; replies stay where they are.
  for (auto it = pending_.begin(); it != pending_.end() && pending_record_bytes_ > kMaxPendingRecords;) {
    if (!it->record) {
      ++it;
      continue;
    }
    pending_bytes_ -= it->text.size();
    pending_record_bytes_ -= it->text.size();
    it = pending_.erase(it);
    ++dropped_;
    ++dropped_unlogged_;
  }
}

std::uint64_t AppLink::DroppedRecords() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void AppLink::Send(const ActionResult& record) {
  std::string line = record.Line();
  const std::size_t size = line.size();
  if (size > kMaxReplyLine) {
    Refuse(record.id, record.method,
           fmt::format("it is {} bytes, over the {} MiB a line to the app may hold", size, kMaxReplyLine >> 20));
    return;
  }
  const Queued queued = Queue(std::move(line), false, false);
  if (queued == Queued::kRefused) {
    Refuse(record.id, record.method,
           fmt::format("it is {} bytes, and {} MiB wait for the app to read them", size, kMaxPendingOutput >> 20));
    return;
  }
  // Started outside the lock: the strand may run the writer inline.
  if (queued == Queued::kStart) asio::co_spawn(strand_, WriteLoop(), asio::detached);
}

void AppLink::Refuse(const std::string& id, const std::string& method, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return;  // the app is gone: nobody to tell
  }
  // The action is answered all the same, with why its reply could not be
  // sent (a failed "getConfig" keeps its code).
  const std::string error = fmt::format("{}: the reply cannot be sent: {}", method, why);
  zentra::log::Errorln("[App] {}", error);
  const ActionResult instead{id, method, error, method == "getConfig" ? -1 : 0};
  if (Queue(instead.Line(), false, false, true) == Queued::kStart) asio::co_spawn(strand_, WriteLoop(), asio::detached);
}

void AppLink::SendRecord(const ActionResult& record) {
  if (Queue(record.Line(), false, true) == Queued::kStart) asio::co_spawn(strand_, WriteLoop(), asio::detached);
}

void AppLink::SendBatched(std::string line) {
  if (Queue(std::move(line), true, true) == Queued::kStart) asio::co_spawn(strand_, DelayedWrite(), asio::detached);
}

Task<void> AppLink::DelayedWrite() {
  asio::steady_timer timer(strand_);
  timer.expires_after(kBatchDelay);
  co_await timer.async_wait(kAwait);
  {
    std::lock_guard lock(mu_);
    batch_armed_ = false;
    // A writer that started meanwhile has taken the lines, or will.
    if (writing_) co_return;
    writing_ = true;
  }
  co_await WriteLoop();
}

Task<void> AppLink::SendAndFlush(const ActionResult& record, std::chrono::milliseconds timeout) {
  Send(record);
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mu_);
    target = queued_seq_;
  }
  auto wait = asio::co_spawn(strand_, WaitWritten(target, timeout), asio::use_awaitable);
  co_await std::move(wait);
}

Task<void> AppLink::WaitWritten(std::uint64_t target, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(strand_);
  timer.expires_after(timeout);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (written_seq_ >= target || !open_) co_return;
    }
    if (timer.expiry() <= asio::steady_timer::clock_type::now()) co_return;
    flushes_.push_back(&timer);
    co_await timer.async_wait(kAwait);  // woken early by the writer
    std::erase(flushes_, &timer);
  }
}

void AppLink::WakeFlushes() {
  for (auto* t : flushes_) t->cancel();
}

Task<void> AppLink::WriteLoop() {
  std::vector<Line> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lock(mu_);
      if (pending_.empty() || !open_) {
        writing_ = false;
        WakeFlushes();
        co_return;
      }
      for (auto& l : pending_) batch.push_back(std::move(l));
      pending_.clear();
      pending_bytes_ = 0;
      pending_record_bytes_ = 0;
    }
    buffers.clear();
    for (const auto& l : batch) buffers.emplace_back(asio::buffer(l.text));
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kAwait);
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      written_seq_ = batch.back().seq;
      if (ec) {
        // The app is gone; what was queued is lost, as a failed write loses it.
        open_ = false;
        pending_.clear();
        pending_bytes_ = 0;
        pending_record_bytes_ = 0;
      } else {
        // The app reads again: say what it missed while it did not.
        dropped = std::exchange(dropped_unlogged_, 0);
      }
    }
    WakeFlushes();
    // Outside the lock: the log line is itself a record sent on this link.
    if (dropped > 0)
      zentra::log::Warnln("[App] {} records dropped while the app was not reading", dropped);
  }
}

Task<void> AppLink::ReadLoop(std::function<void(Action)> on_action) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer, kMaxLine + 1), '\n', kAwait);
    if (ec) break;  // end of stream, a read error, or a line over the limit
    auto action = DecodeAction(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    if (!action) break;
    on_action(std::move(*action));
  }
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  WakeFlushes();
}

int ServeApp(std::string_view address) {
  // The link and the actions live on the I/O pool's home context; this thread
  // only waits for the session to end.
  asio::io_context& io = zentra::common::coro::IoPool::Get().Home();
  AppLink link(io);
  if (auto dialed = link.Dial(address); !dialed) {
    std::fprintf(stderr, "%s\n", dialed.error().what());
    return 1;
  }
  Dispatcher& dispatcher = Dispatcher::Start(io, link);
  std::promise<void> ended;
  asio::co_spawn(
      link.Strand(),
      [&]() -> Task<void> {
        co_await link.ReadLoop([&](Action a) { dispatcher.Dispatch(std::move(a)); });
        ended.set_value();
      },
      asio::detached);
  ended.get_future().wait();
  // The session is over: end the process now, with whatever tasks still run.
  zentra::log::Exit(0);
}

}  // namespace core
