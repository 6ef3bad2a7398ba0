/*
 * Turns Qt's list of network interfaces into link states and watches the connection kinds they
 * give. Each poll reads the kinds, compares them with the last ones and schedules the next poll,
 * so at most one timer is pending, and a `timer_` of 0 means none. Calling `listen` again restarts
 * this cycle, and an empty listener ends it.
 */
#include "app/platform/linux/interface_connectivity.h"

#include <QNetworkInterface>

namespace app::platform::linux {

std::vector<common::LinkState> systemLinks() {
  using M = common::LinkState::Medium;
  std::vector<common::LinkState> out;
  for (const QNetworkInterface& qi : QNetworkInterface::allInterfaces()) {
    common::LinkState link;
    link.name = qi.name().toStdString();
    const auto flags = qi.flags();
    // An interface can be enabled yet not operational, such as a port without a cable, so both
    // flags are required.
    link.up = flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
    link.hasAddress = !qi.addressEntries().isEmpty();
    switch (qi.type()) {
      case QNetworkInterface::Loopback: link.medium = M::loopback; break;
      case QNetworkInterface::Ethernet: link.medium = M::ethernet; break;
      case QNetworkInterface::Wifi: link.medium = M::wifi; break;
      case QNetworkInterface::Ppp: link.medium = M::ppp; break;
      case QNetworkInterface::Phonet:
      case QNetworkInterface::Ieee802154:
      case QNetworkInterface::SixLoWPAN: link.medium = M::mobile; break;
      // Types not listed above become unknown, unless the flag still marks the interface as
      // loopback.
      default: link.medium = flags.testFlag(QNetworkInterface::IsLoopBack) ? M::loopback : M::unknown;
    }
    out.push_back(std::move(link));
  }
  return out;
}

InterfaceConnectivity::InterfaceConnectivity(common::Scheduler& scheduler,
                                             std::function<std::vector<common::LinkState>()> links)
    : scheduler_(scheduler), links_(links ? std::move(links) : systemLinks) {}

InterfaceConnectivity::~InterfaceConnectivity() {
  // The pending callback holds `this`, so it must not outlive the object.
  if (timer_) scheduler_.cancel(timer_);
}

std::vector<common::ConnectivityKind> InterfaceConnectivity::read() const { return common::connectionKinds(links_()); }

void InterfaceConnectivity::listen(Listener listener) {
  listener_ = std::move(listener);
  if (timer_) {
    scheduler_.cancel(timer_);
    timer_ = 0;
  }
  if (!listener_) return;
  // Forgetting the last kinds makes the first poll count as a change, so a new listener gets a
  // report even if nothing has changed.
  last_.reset();
  // The state at the start is delivered too, from the event loop.
  timer_ = scheduler_.start(std::chrono::milliseconds(0), [this] { poll(); });
}

void InterfaceConnectivity::poll() {
  // The timer has fired and its id is spent, so it must not be cancelled later.
  timer_ = 0;
  std::vector<common::ConnectivityKind> now = read();
  // Compared before the move below overwrites the old kinds.
  const bool changed = !last_ || now != *last_;
  last_ = std::move(now);
  timer_ = scheduler_.start(kInterval, [this] { poll(); });
  if (changed && listener_) listener_(*last_);
}

}  // namespace app::platform::linux
