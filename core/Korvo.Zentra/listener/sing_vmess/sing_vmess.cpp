/*
 * Serves VMess: turns an option into a listening server, reads each connection's request and gives
 * the decoded body to the bridge as a stream or a packet flow. New builds the handler and the
 * protocol server before opening the listeners, and the accept callback shares both with every
 * connection. HandleVmessConn owns a connection until BodyConn takes it over. ParseVmessURL stands
 * apart from this path and splits a URL into host, user and password.
 */
#include "listener/sing_vmess/sing_vmess.h"

#include "common/http/url.h"
#include "common/structure/fields.h"
#include "listener/base/server.h"
#include "listener/stream/stream.h"
#include "ntp/ntp.h"
#include "transport/vmess/vmess.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::sing_vmess {
namespace structure = common::structure;
namespace vmess = transport::vmess;
namespace net = common::net;

namespace {

Result<config::VmessServer> BuildVmessRecord(const VmessOption& o, const base::Base& b) {
  config::VmessServer r;
  r.Enable = true;
  r.Listen = b.RawAddress();
  if (o.Users) r.Users = *o.Users;
  r.Carrier = o.Carrier;
  r.MuxOption = o.MuxOption;
  return r;
}

// One carrier connection: the request, then the stream or flow to the bridge.
Task<void> HandleVmessConn(vmess::ServerPtr server, bridge::ListenerHandlerPtr handler, net::ConnPtr c) {
  // Reads through a reference, so c stays owned here and can be closed if the request is refused.
  auto req = co_await server->ReadRequest(*c);
  if (!req) {
    (void)c->Close();
    co_return;
  }
  bridge::ConnContext ctx;
  ctx.user = req->user;
  bridge::InboundContext m;
  m.Protocol = "vmess";
  // Must come before c is moved into BodyConn, after which there is no connection left to ask.
  m.Source = bridge::Socksaddr::From(c->RemoteAddr());
  if (req->command == vmess::kCommandMux) {
    // Takes the place of the request's own host and port, marking the stream as a multiplexed
    // session for the handler.
    m.Destination.Fqdn = std::string(bridge::kLegacyMuxDestination);
  } else {
    m.Destination = bridge::Socksaddr::From(net::Addr{"tcp", req->host, req->port});
  }
  if (req->command == vmess::kCommandUDP) {
    ctx.inside_stream = true;
    auto body = server->BodyConn(std::move(c), *req, true);
    // The packet connection gets the request's target as its UDP address, while the metadata above
    // carries the same host and port.
    auto pc = vmess::NewPacketConn(std::move(body), net::Addr{"udp", req->host, req->port});
    auto done = handler->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
    (void)co_await std::move(done);
    co_return;
  }
  // The bridge has closed a connection it could not serve (a malformed
  // multiplex session, say): like a rejected header, that is not logged.
  auto body = server->BodyConn(std::move(c), *req);
  auto done = handler->NewConnection(std::move(ctx), std::move(body), std::move(m));
  (void)co_await std::move(done);
}

}  // namespace

const structure::FieldTable<VmessOption>& VmessOption::Fields() {
  static const structure::FieldTable<VmessOption> t{
      structure::F<&VmessOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&VmessOption::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&VmessOption::Carrier>("Carrier", {}, {.embedded = true}),
      structure::F<&VmessOption::MuxOption>("MuxOption", {{"inbound", "mux-option,omitempty"}}),
  };
  return t;
}

// Hands New over as a callback, so users and carrier are checked when the listener starts.
Result<constant::InboundListenerPtr> NewVmess(const VmessOption& option) {
  return base::NewServerKind<VmessOption, config::VmessServer>({"vmess", "Vmess"}, option, BuildVmessRecord, sing_vmess::New);
}

Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::VmessServer& record, constant::Tunnel& tunnel,
                                                         inbound::Additions additions) {
  auto handler = stream::NewHandler(tunnel, constant::Type::VMESS, std::move(additions), "DEFAULT-VMESS", record.MuxOption);
  if (!handler) return Fail(handler.error());
  std::vector<vmess::ServerUser> users;
  for (const auto& u : record.Users) users.push_back({u.Username, u.UUID, static_cast<int>(u.AlterID)});
  vmess::ServerOptions opts;
  // The server takes its time from the ntp clock, as whole seconds since the epoch, instead of
  // asking the system clock itself.
  opts.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  };
  auto server = vmess::Server::New(users, std::move(opts));
  // A user list the server rejects stops the start here, before any listener is opened.
  if (!server) return Fail(server.error());
  auto setup = stream::Prepare(record.Carrier, &tunnel);
  if (!setup) return Fail(setup.error());
  // Passes no refusal error, so unlike the VLESS listener this one also accepts a plain TCP
  // carrier.
  auto l = stream::Listeners::Open(
      record.Listen, std::move(*setup),
      [server = *server, handler = *handler](net::ConnPtr c) { return HandleVmessConn(server, handler, std::move(c)); },
      std::nullopt);
  if (!l) return Fail(l.error());
  return std::unique_ptr<constant::MultiAddrListener>(new stream::RecordListener<config::VmessServer>(record, std::move(*l)));
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  auto u = common::http::ParseUrl(text);
  if (!u) return Fail(u.error());
  VmessURL out;
  // A colon within the host marks an IPv6 literal, which needs its brackets back before a port can
  // follow. Host "::1" with port "443" gives "[::1]:443", and "example.com" without a port stays
  // as it is, with no trailing colon.
  const bool v6 = u->host.find(':') != std::string::npos;
  out.host = (v6 ? "[" + u->host + "]" : u->host) + (u->port.empty() ? "" : ":" + u->port);
  // Unescaped after the URL was split, so an escaped "%40" can stand for "@" in a name without
  // being taken for the separator before the host.
  out.user = common::http::Unescape(u->user);
  out.password = common::http::Unescape(u->password);
  return out;
}

}  // namespace zentra::listener::sing_vmess
