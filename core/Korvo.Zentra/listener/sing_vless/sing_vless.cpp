/*
 * Turns a VLESS option into a listening server and takes each accepted connection from an optional
 * encryption handshake through the header checks to the bridge handler. New prepares the handler,
 * user table, encryption server and carrier first, so a failure there is reported before any
 * listener is opened. HandleVlessConn runs once per connection and lends it to
 * Service::NewConnection by reference, which shows afterwards who still owns it. Connections share
 * the user table as an immutable snapshot that UpdateUsers replaces under a mutex.
 */
#include "listener/sing_vless/sing_vless.h"

#include <cstring>

#include "common/structure/fields.h"
#include "common/utils/uuid.h"
#include "listener/base/server.h"
#include "listener/stream/stream.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vision/vision.h"
#include "transport/vless/vless.h"

// g++ 12 reports the frame release of some coroutines here as a mismatched
// delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zentra::listener::sing_vless {
namespace structure = common::structure;
namespace vless = transport::vless;

namespace {

Result<config::VlessServer> BuildVlessRecord(const VlessOption& o, const base::Base& b) {
  config::VlessServer r;
  r.Enable = true;
  r.Listen = b.RawAddress();
  if (o.Users) r.Users = *o.Users;
  r.Decryption = o.Decryption;
  r.Carrier = o.Carrier;
  r.MuxOption = o.MuxOption;
  return r;
}

// The encryption server of a listener; closed (its ticket expiry task ends)
// when the listener and its last connection let go of it.
struct Decryption {
  // Null when the setting asks for no encryption layer, as "none" does; HandleVlessConn then skips
  // the handshake.
  std::shared_ptr<vless::encryption::ServerInstance> server;
  ~Decryption() {
    if (server) (void)server->Close();
  }
};

Task<void> HandleVlessConn(std::shared_ptr<Service> service, std::shared_ptr<Decryption> dec, net::ConnPtr c) {
  if (dec && dec->server) {
    // A failed handshake ends the connection with nothing logged or written.
    auto enc = co_await dec->server->Handshake(std::move(c));
    if (!enc) co_return;
    c = std::move(*enc);
  }
  bridge::InboundContext m;
  m.Protocol = "vless";
  m.Source = bridge::Socksaddr::From(c->RemoteAddr());
  // Passed by reference: c comes back null once the stream was handed on and still set when the
  // header was refused, so the Close below acts on a connection this coroutine still owns. The
  // source address has to be read before this call for the same reason.
  auto done = service->NewConnection(c, std::move(m));
  auto r = co_await std::move(done);
  // Whatever the outcome, the carrier connection ends with its handling.
  if (!r && c) (void)c->Close();
}

}  // namespace

// Builds the new table outside the lock and then swaps the pointer, so a connection holding the
// old table finishes its checks against it. Names beyond the end of a shorter uuids or flows list
// get an empty text.
void Service::UpdateUsers(const std::vector<std::string>& names, const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  auto u = std::make_shared<Users>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto id = common::utils::UUIDMap(i < uuids.size() ? uuids[i] : std::string());
    if (!id) continue;
    std::array<std::uint8_t, 16> key;
    std::memcpy(key.data(), id->data, 16);
    // A repeated UUID keeps the last name. Flows are keyed by name, not by UUID: two entries named
    // "a" with flows "x" and "y" both end up with "y".
    u->names[key] = names[i];
    u->flows[names[i]] = i < flows.size() ? flows[i] : std::string();
  }
  std::lock_guard lock(mu_);
  users_ = std::move(u);
}

std::shared_ptr<const Service::Users> Service::UsersNow() const {
  std::lock_guard lock(mu_);
  return users_;
}

Task<Result<void>> Service::NewConnection(net::ConnPtr& conn, bridge::InboundContext m) {
  auto read = vless::ReadRequest(*conn);
  auto req = co_await std::move(read);
  if (!req) co_return Fail(req.error());
  // Taken after the header has arrived, so an update made during that wait counts. The local
  // pointer keeps alive the map that `it` points into.
  const auto users = UsersNow();
  auto it = users->names.find(req->uuid);
  if (it == users->names.end()) {
    common::utils::UUID id;
    std::memcpy(id.data, req->uuid.data(), 16);
    co_return Fail(Error("unknown UUID: " + common::utils::UUIDString(id)));
  }
  bridge::ConnContext ctx;
  ctx.user = it->second;
  const auto flow = users->flows.find(it->second);
  const std::string expected = flow == users->flows.end() ? std::string() : flow->second;
  const std::string& got = req->addons.Flow;
  // A client may leave the flow out even when its user has one; a flow it does send must equal the
  // user's.
  if (!got.empty() && got != expected) {
    co_return Fail(Error("flow mismatch: expected " + (expected.empty() ? std::string("none") : expected) +
                         ", but got " + got));
  }
  if (!got.empty()) {
    // Reached with a flow equal to the user's own, so this refuses a configured flow other than
    // kXRV.
    if (got != vless::kXRV) co_return Fail(Error("unknown flow: " + got));
  }
  // Taken before the move below empties conn; Vision is given the carrier beneath the VLESS layer
  // as well as the stream.
  net::Layer* carrier = conn.get();
  net::ConnPtr stream = std::make_unique<vless::ServerConn>(std::move(conn));
  const bool vision = !got.empty();
  if (vision) {
    auto v = vless::vision::NewConn(std::move(stream), carrier, req->uuid);
    if (!v) co_return Fail(Error("initialize vision: " + v.error().Text()));
    stream = std::move(*v);
  }
  if (vision && req->command == vless::kCommandUDP) {
    co_return Fail(Error(std::string(vless::kXRV) + " flow does not support UDP"));
  }
  switch (req->command) {
    case vless::kCommandTCP: {
      m.Destination = bridge::Socksaddr::From(net::Addr{"tcp", req->host, req->port});
      auto done = handler_->NewConnection(std::move(ctx), std::move(stream), std::move(m));
      co_return co_await std::move(done);
    }
    case vless::kCommandUDP: {
      // The header names one destination for the whole flow, so PacketConn gets the same address
      // as the metadata.
      const net::Addr dst{"udp", req->host, req->port};
      m.Destination = bridge::Socksaddr::From(dst);
      ctx.inside_stream = true;
      auto pc = std::make_unique<vless::PacketConn>(std::move(stream), dst);
      auto done = handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
      co_return co_await std::move(done);
    }
    case vless::kCommandMux: {
      m.Destination.Fqdn = std::string(bridge::kLegacyMuxDestination);
      auto done = handler_->NewConnection(std::move(ctx), std::move(stream), std::move(m));
      co_return co_await std::move(done);
    }
    default:
      conn = std::move(stream);  // the caller closes it
      co_return Fail(Errorf("unknown command: {}", req->command));
  }
}

const structure::FieldTable<VlessOption>& VlessOption::Fields() {
  static const structure::FieldTable<VlessOption> t{
      structure::F<&VlessOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&VlessOption::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&VlessOption::Decryption>("Decryption", {{"inbound", "decryption,omitempty"}}),
      structure::F<&VlessOption::Carrier>("Carrier", {}, {.embedded = true}),
      structure::F<&VlessOption::MuxOption>("MuxOption", {{"inbound", "mux-option,omitempty"}}),
  };
  return t;
}

// Errors in the decryption text or a refused plain carrier come from New, so they surface when the
// kind is told to listen, not here.
Result<constant::InboundListenerPtr> NewVless(const VlessOption& option) {
  return base::NewServerKind<VlessOption, config::VlessServer>({"vless", "Vless"}, option, BuildVlessRecord, sing_vless::New);
}

Result<std::unique_ptr<constant::MultiAddrListener>> New(const config::VlessServer& record, constant::Tunnel& tunnel,
                                                         inbound::Additions additions) {
  auto handler = stream::NewHandler(tunnel, constant::Type::VLESS, std::move(additions), "DEFAULT-VLESS", record.MuxOption);
  if (!handler) return Fail(handler.error());
  auto service = std::make_shared<Service>(std::move(*handler));
  std::vector<std::string> names, uuids, flows;
  for (const auto& u : record.Users) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  service->UpdateUsers(names, uuids, flows);
  auto server = vless::encryption::NewServer(record.Decryption);
  if (!server) return Fail(server.error());
  auto dec = std::make_shared<Decryption>();
  dec->server = std::move(*server);
  auto setup = stream::Prepare(record.Carrier, &tunnel);
  if (!setup) return Fail(setup.error());
  // Plain TCP is served only behind the encryption layer.
  std::optional<Error> refuse_plain;
  // With an encryption server the error stays unset and a carrier without TLS is accepted;
  // otherwise Open gets the error to report for such a carrier.
  if (!dec->server) refuse_plain = ErrPlainVless;
  // The callback's copies of service and dec keep both alive for the listeners, and each
  // connection's coroutine holds its own, so closing the listeners does not pull them from under a
  // running connection.
  auto l = stream::Listeners::Open(
      record.Listen, std::move(*setup),
      [service, dec](net::ConnPtr c) { return HandleVlessConn(service, dec, std::move(c)); }, refuse_plain);
  if (!l) return Fail(l.error());
  return std::unique_ptr<constant::MultiAddrListener>(new stream::RecordListener<config::VlessServer>(record, std::move(*l)));
}

}  // namespace zentra::listener::sing_vless
