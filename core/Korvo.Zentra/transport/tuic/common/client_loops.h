#pragma once
// The receive loops of a TUIC client, for the version whose commands
// `Proto` names (`CommandHead`, `CommandType::Packet`, `ReadCommandHead`,
// `ReadPacketWithHead`, `Packet`): datagrams, and packets on unidirectional
// streams, each to its association's input.

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "transport/tuic/common/client_base.h"

namespace zentra::transport::tuic {

/// Datagrams until the connection ends (which drops it): with `deliver`, a
/// well-formed `Packet` goes to its association as received; anything else
/// is dropped.
template <class Proto>
Task<void> ReceiveDatagrams(std::weak_ptr<ClientBase> weak, LinkPtr link, bool deliver) {
  for (;;) {
    auto d = co_await link->direct->ReceiveDatagram();
    auto self = weak.lock();
    if (!self) co_return;
    if (!d) {
      self->Defer(link, d.error());
      co_return;
    }
    if (!deliver) continue;
    const auto bytes = std::as_bytes(std::span(*d));
    BytesReader r(bytes);
    auto head = co_await Proto::ReadCommandHead(r);
    if (!head || head->TYPE != Proto::CommandType::Packet) continue;
    auto p = co_await Proto::ReadPacketWithHead(*head, r);
    if (!p) {
      self->Defer(link, p.error());
      continue;
    }
    self->Deliver(link, p->ASSOC_ID, Bytes(bytes.begin(), bytes.end()));
  }
}

/// The packets of one connection's unidirectional streams, delivered in the
/// order the server opened the streams (by stream number: they may come to
/// light in another order): one read to its end waits for those before it,
/// so a large packet is not overtaken by the small ones sent after it. Every
/// stream of the server carries one packet and ends, or is reset, or the
/// connection ends. On the link's executor only.
struct StreamOrder {
  std::uint64_t next = 0;  // the number of the stream whose packet goes next
  // Streams read to their end, not delivered yet: their packet, if any.
  std::map<std::uint64_t, std::optional<std::pair<std::uint32_t, Bytes>>> done;
};

/// One unidirectional stream of the server: a `Packet` goes, encoded again,
/// to its association once the streams before it went; any other command is
/// dropped.
template <class Proto>
Task<void> ReceivePacketStream(std::weak_ptr<ClientBase> weak, LinkPtr link, quic::StreamPtr s,
                               std::shared_ptr<StreamOrder> order) {
  std::optional<Error> failed;
  std::optional<std::pair<std::uint32_t, Bytes>> packet;
  ConnReader r(*s);
  auto head = co_await Proto::ReadCommandHead(r);
  if (!head) {
    failed = head.error();
  } else if (head->TYPE == Proto::CommandType::Packet) {
    auto p = co_await Proto::ReadPacketWithHead(*head, r);
    if (!p) {
      failed = p.error();
    } else {
      Bytes command;
      p->WriteTo(command);
      packet.emplace(p->ASSOC_ID, std::move(command));
    }
  }
  // Server-opened one-way streams are numbered 3, 7, 11, ...
  order->done.emplace(static_cast<std::uint64_t>(s->StreamID()) >> 2, std::move(packet));
  for (auto it = order->done.find(order->next); it != order->done.end(); it = order->done.find(order->next)) {
    if (auto self = weak.lock(); self && it->second) self->Deliver(link, it->second->first, std::move(it->second->second));
    order->done.erase(it);
    ++order->next;
  }
  if (auto self = weak.lock()) self->Defer(link, failed);
  s->CancelRead(0);
}

/// Unidirectional streams until the connection ends (which drops it).
template <class Proto>
Task<void> ReceivePacketStreams(std::weak_ptr<ClientBase> weak, LinkPtr link) {
  auto order = std::make_shared<StreamOrder>();
  for (;;) {
    auto s = co_await link->direct->AcceptUniStream();
    if (!s) {
      if (auto self = weak.lock()) self->Defer(link, s.error());
      co_return;
    }
    asio::co_spawn(link->owner, ReceivePacketStream<Proto>(weak, link, std::move(*s), order), asio::detached);
  }
}

/// Sends `command` (an `Authenticate`) on a stream of its own; a failure
/// that ended the connection drops it.
Task<void> SendAuthenticate(std::weak_ptr<ClientBase> weak, LinkPtr link, Bytes command);

}  // namespace zentra::transport::tuic
