#pragma once
// The receive loops of a TUIC client, for the version whose commands
// `Proto` names (`CommandHead`, `CommandType::Packet`, `ReadCommandHead`,
// `ReadPacketWithHead`, `Packet`): datagrams, and packets on unidirectional
// streams, each to its association's input.

#include <memory>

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

/// One unidirectional stream of the server: a `Packet` goes, encoded again,
/// to its association; any other command is dropped.
template <class Proto>
Task<void> ReceivePacketStream(std::weak_ptr<ClientBase> weak, LinkPtr link, quic::StreamPtr s) {
  std::optional<Error> failed;
  ConnReader r(*s);
  auto head = co_await Proto::ReadCommandHead(r);
  if (!head) {
    failed = head.error();
  } else if (head->TYPE == Proto::CommandType::Packet) {
    auto p = co_await Proto::ReadPacketWithHead(*head, r);
    if (!p) {
      failed = p.error();
    } else if (auto self = weak.lock()) {
      Bytes command;
      p->WriteTo(command);
      self->Deliver(link, p->ASSOC_ID, std::move(command));
    }
  }
  if (auto self = weak.lock()) self->Defer(link, failed);
  s->CancelRead(0);
}

/// Unidirectional streams until the connection ends (which drops it).
template <class Proto>
Task<void> ReceivePacketStreams(std::weak_ptr<ClientBase> weak, LinkPtr link) {
  for (;;) {
    auto s = co_await link->direct->AcceptUniStream();
    if (!s) {
      if (auto self = weak.lock()) self->Defer(link, s.error());
      co_return;
    }
    asio::co_spawn(link->owner, ReceivePacketStream<Proto>(weak, link, std::move(*s)), asio::detached);
  }
}

/// Sends `command` (an `Authenticate`) on a stream of its own; a failure
/// that ended the connection drops it.
Task<void> SendAuthenticate(std::weak_ptr<ClientBase> weak, LinkPtr link, Bytes command);

}  // namespace zentra::transport::tuic
