/*
 * Joins a device, a bind and a user-space stack into one object run on the stack thread. Packets
 * from the stack go through the device to the bind, and datagrams from the bind go through the
 * device into the stack. Each call that hands the device the current time is followed by Rearm, so
 * one timer follows the device's next deadline. Close sets closed_ and drops alive_, which the
 * timer and receive callbacks test before they touch the device.
 */
#include "transport/wireguard/tunnel.h"

#include <future>

namespace zentra::transport::wireguard {

namespace netip = common::netip;
namespace net = common::net;

namespace {
TimePoint TunnelNow() { return std::chrono::steady_clock::now(); }
}  // namespace

Tunnel::Tunnel(TunnelOptions o) : opt_(std::move(o)), timer_(StackThread::Get().Executor()) {
  DeviceHooks h;
  h.send = [this](const netip::AddrPort& to, Bytes d) {
    if (opt_.bind) opt_.bind->Send(to, d);
  };
  // The stack is made last, so stack_ is still null while the device is being constructed.
  h.deliver = [this](MutBytes p) {
    if (stack_) stack_->Input(p);
  };
  h.log = opt_.log;
  if (opt_.workers > 0) {
    pool_ = std::make_unique<CryptoPool>(StackThread::Get().Executor(),
                                         WorkerContexts(static_cast<std::size_t>(opt_.workers)),
                                         [this](CryptoJobPtr job) {
                                           device_->Finish(std::move(job), TunnelNow());
                                           Rearm();
                                         });
    h.crypto = [this](CryptoJobPtr job) {
      if (pool_) pool_->Submit(std::move(job));
    };
  }
  device_ = std::make_unique<Device>(std::move(h));
  stack_ = std::make_unique<Netstack>(opt_.local, opt_.mtu, [this](Bytes p) {
    device_->Send(p, TunnelNow());
    Rearm();
  });
}

Tunnel::~Tunnel() { Close(); }

common::coro::Owned<Tunnel> Tunnel::Open(TunnelOptions o) {
  auto ex = StackThread::Get().Executor();
  std::shared_ptr<Tunnel> t;
  // Posting and then waiting here would block the very thread that has to run the posted work.
  if (StackThread::Get().Here()) {
    t = std::make_shared<Tunnel>(std::move(o));
  } else {
    std::promise<std::shared_ptr<Tunnel>> made;
    asio::post(ex, [&] { made.set_value(std::make_shared<Tunnel>(std::move(o))); });
    t = made.get_future().get();
  }
  return common::coro::Owned<Tunnel>(ex, std::move(t));
}

void Tunnel::Rearm() {
  if (closed_) return;
  const TimePoint next = device_->NextTimer();
  // An earlier wait stays: armed for second 5, a deadline at 8 changes nothing, since the tick at
  // 5 rearms for 8. A deadline at 3 replaces the wait, whose handler then ends with an error code.
  if (next >= armed_) return;
  armed_ = next;
  timer_.expires_at(next);
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
    if (ec || alive.expired() || closed_) return;
    // Left at the past deadline, armed_ would make Rearm turn down every later one.
    armed_ = TimePoint::max();
    device_->Tick(TunnelNow());
    Rearm();
  });
}

Result<void> Tunnel::IpcSet(std::string_view text) {
  if (closed_) return Fail(net::ErrClosed);
  auto r = device_->IpcSet(text, TunnelNow());
  Rearm();
  return r;
}

Result<void> Tunnel::Start() {
  if (closed_) return Fail(net::ErrClosed);
  if (auto r = stack_->Start(); !r) return r;
  if (opt_.bind) {
    // The weak pointer is tested first, so closed_ is not read from a destroyed tunnel.
    opt_.bind->SetReceiver([this, alive = std::weak_ptr<bool>(alive_)](MutBytes d, const netip::AddrPort& from) {
      if (alive.expired() || closed_) return;
      device_->Receive(d, from, TunnelNow());
      Rearm();
    });
  }
  return {};
}

Task<Result<net::ConnPtr>> Tunnel::DialTcp(const netip::AddrPort& to, net::Deadline deadline, DialCancel cancel) {
  if (closed_) co_return Fail(net::ErrClosed);
  co_return co_await stack_->DialTcp(to, deadline, std::move(cancel));
}

Result<net::PacketConnPtr> Tunnel::ListenUdp(const netip::AddrPort& to) {
  if (closed_) return Fail(net::ErrClosed);
  return stack_->ListenUdp(to);
}

void Tunnel::Close() {
  if (closed_) return;
  closed_ = true;
  alive_.reset();
  timer_.cancel();
  if (opt_.bind) {
    opt_.bind->SetReceiver(nullptr);
    opt_.bind->Close();
  }
  // No job comes back once the pool is gone.
  pool_.reset();
  stack_->Close();
  device_->Close();
}

}  // namespace zentra::transport::wireguard
