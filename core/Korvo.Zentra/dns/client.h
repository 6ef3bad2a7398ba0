#pragma once
// The upstream nameserver clients of the resolver: one interface that every
// transport (plain UDP, TCP and TLS, HTTPS, DHCP-learned, system) and every
// thin wrapper (client subnet, disabled question types) implements, and the
// pseudo-nameserver that answers with a fixed response code.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "context/context.h"
#include "dns/msg/msg.h"

namespace zentra::config {
struct NameServer;
}

namespace zentra::dns {

using msg::Msg;
using Params = std::map<std::string, std::string>;

/// One upstream nameserver.
class Client {
 public:
  virtual ~Client() = default;
  /// A printable address of the upstream, for log lines ("udp://1.2.3.4:53").
  virtual std::string Address() const = 0;
  /// One exchange of `query` (which has a question) within `ctx`.
  virtual Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) = 0;
  /// Drops pooled upstream connections; the next exchange opens new ones.
  virtual void ResetConnection() {}
};
using ClientPtr = std::shared_ptr<Client>;
using Clients = std::vector<ClientPtr>;

/// Beside the error of a plain client's TCP retry that could not be dialled:
/// the truncated UDP answer that asked for the retry.
struct TruncatedAnswer {
  Msg answer;
};

/// The DNS request time limit of exchanges the resolver runs on its own.
inline constexpr std::chrono::seconds kDnsRequestTimeout{5};

/// The plain client over UDP, TCP or TLS: `net` "tcp…" is TCP, "tcp…tls" TLS,
/// anything else UDP. `addr` is host:port. Only "skip-cert-verify" of
/// `params` is read.
ClientPtr NewClient(const std::string& addr, component::resolver::ResolverPtr r, const std::string& net,
                    const Params& params, constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name);

/// The DNS-over-HTTPS client of `url` (scheme, host with port, path).
ClientPtr NewDoHClient(const std::string& url, component::resolver::ResolverPtr r, bool prefer_h3,
                       const Params& params, constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name);

/// The DNS-over-QUIC client of `addr` (host:port). Only "skip-cert-verify"
/// of `params` is read.
ClientPtr NewDoQClient(const std::string& addr, component::resolver::ResolverPtr r, const Params& params,
                       constant::ProxyAdapterPtr proxy_adapter, const std::string& proxy_name);

/// Tests: how long a kept HTTP/2 connection of DNS over HTTPS may be silent
/// before it is pinged ahead of its next query (30 s).
void SetDoHPingIdleForTest(std::chrono::milliseconds idle);

/// The pseudo-nameserver answering every question with the response code of
/// `name` ("success", "format_error", "server_failure", "name_error",
/// "not_implemented", "refused").
ClientPtr NewRCodeClient(const std::string& name);
/// Whether `c` is an rcode client (unwrapped).
bool IsRCodeClient(const Client* c);

/// `c` wrapped to add the client subnet of "ecs" (and "ecs-override") to every
/// query; `c` itself when "ecs" is absent or invalid (the latter logged).
ClientPtr WrapClientWithEdns0Subnet(ClientPtr c, const Params& params);
/// `c` wrapped to answer questions of `qtype` with an empty answer itself.
ClientPtr WrapClientWithDisableType(ClientPtr c, std::uint16_t qtype);

/// Puts the client subnet `prefix` into `m` (its first OPT record, made when
/// missing); an option already there is kept unless `override`. Whether `m`
/// changed.
bool SetEdns0Subnet(Msg& m, const common::netip::Prefix& prefix, bool override);

/// The empty, authoritative success answer to `query`.
Msg HandleMsgWithEmptyAnswer(const Msg& query);

/// The A and AAAA addresses of the answer section, in order (IPv4-mapped
/// addresses as IPv4).
std::vector<common::netip::Addr> MsgToIP(const Msg& m);
/// Every record of the answer, authority and additional sections gets `ttl`
/// (OPT records keep their EDNS flags).
void SetMsgTTL(Msg& m, std::uint32_t ttl);
/// Class IN and type A, AAAA or CNAME.
bool IsIPRequest(const msg::Question& q);

/// One client per nameserver, in order, wrapped as its parameters ask.
/// `r` resolves the nameservers' own host names (may be none).
Clients Transform(const std::vector<config::NameServer>& servers, component::resolver::ResolverPtr r);

}  // namespace zentra::dns
