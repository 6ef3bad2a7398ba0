/*
 * Turns the decoded records of six inbound kinds into listeners that share one lifecycle. A
 * constructor passes its record to `Build`, which makes the base, keeps an encoded copy as the
 * config and wraps a kind-specific `Start` in a `LocalListener`. Nothing is opened until `Listen`,
 * which runs that `Start` once per address and collects type-erased workers in one list. `Address`
 * and `Close` work on that same list, so a worker has to be appended as soon as it is started:
 * that is what lets a later failure close it.
 */
#include "listener/local/local.h"

#include <functional>
#include <memory>
#include <type_traits>

#include "common/structure/fields.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/portforward/portforward.h"
#include "listener/redir/redir.h"
#include "listener/tproxy/tproxy.h"
#include "listener/socks/socks.h"
#include "log/log.h"

namespace zentra::listener::local {
namespace {

namespace structure = common::structure;

using detail::Worker;

// Erases the concrete listener type, so that workers of different classes fit in one vector and
// are handled through two closures. An empty `scheme` on a UDP worker keeps it out of
// `LocalListener::Address`.
template <class W>
Worker Hold(std::unique_ptr<W> w, bool tcp, std::string scheme = "", std::string close_word = "") {
  // `std::function` needs copyable callables, which a captured `unique_ptr` would prevent. Both
  // closures share this pointer, so the listener object lives until the last copy of its `Worker`
  // is gone.
  std::shared_ptr<W> held(std::move(w));
  // Only a kind that wants another word in its close errors passes one: a plain TCP worker gets
  // "tcp", a plain UDP one "udp".
  if (close_word.empty()) close_word = tcp ? "tcp" : "udp";
  return {tcp, std::move(scheme), std::move(close_word), [held] { return held->Address(); },
          [held]() -> Result<void> {
            // Some listeners, such as those of `portforward`, close with `void`, others return a
            // result. The choice is made at compile time, and a `void` close counts as success.
            if constexpr (std::is_void_v<decltype(held->Close())>) {
              held->Close();
              return {};
            } else {
              return held->Close();
            }
          }};
}

// What a kind starts on one address: the workers it appends, or the failure.
using Start = std::function<Result<void>(const std::string& addr, constant::Tunnel&, std::vector<Worker>&)>;
// The success line of a kind, from the item's name and its `Address`.
using Announce = std::function<void(const std::string& name, const std::string& address)>;

// One configured item at run time. `workers_` is empty before `Listen` and again after `Close`;
// the kind's own behaviour sits entirely in `start_` and `announce_`.
class LocalListener final : public constant::InboundListener {
 public:
  LocalListener(base::Base b, constant::InboundConfigPtr config, Start start, Announce announce)
      : base_(std::move(b)), config_(std::move(config)), start_(std::move(start)), announce_(std::move(announce)) {}
  // A destructor can't report a failure, so the result is dropped. After an explicit `Close` the
  // list is empty and this does nothing.
  ~LocalListener() override { (void)Close(); }

  std::string Address() const override {
    std::string out;
    for (bool tcp : {true, false}) {
      for (const auto& w : workers_) {
        if (w.tcp != tcp) continue;
        // Only a tunnel reports its UDP workers, each after its scheme.
        if (!tcp && w.scheme.empty()) continue;
        if (!out.empty()) out += ',';
        out += w.scheme + w.address();
      }
    }
    return out;
  }
  Result<void> Close() override { return detail::CloseWorkers(workers_); }
  constant::InboundConfigPtr Config() const override { return config_; }
  Result<void> Listen(constant::Tunnel& tunnel) override {
    // `start_` appends straight to `workers_`, so when the second of three addresses fails, the
    // workers of the first, and any the second had already started, are there for `Close` to stop.
    // The third is never tried.
    for (const auto& addr : base_.Addresses()) {
      if (auto r = start_(addr, tunnel, workers_); !r) {
        (void)Close();
        // The caller gets the start failure; an error from the clean-up is discarded so that it
        // can't hide the cause.
        return r;
      }
    }
    // Runs last because `Address` reads the filled worker list, and because the success line must
    // not appear for an item that failed on a later address.
    announce_(base_.Name(), Address());
    return {};
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  base::Base base_;
  constant::InboundConfigPtr config_;
  Start start_;
  Announce announce_;
  std::vector<Worker> workers_;
};

// Copies the settings that are the same for the whole item and sets the one that varies, the
// address. It is a template because the HTTP and SOCKS records are separate types with the same
// field names.
template <class Option>
inbound::AuthServer AuthServerOf(const Option& o, const std::string& addr) {
  inbound::AuthServer s;
  s.Listen = addr;
  s.AuthStore = base::AuthStoreOf(o.Users);
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = config::RealityServerConfig(o.RealityConfig);
  return s;
}

// Builds the item's listener from its decoded record (a copy: the base writes
// its defaults into it, so that equality sees them).
template <class Option, class MakeStart>
Result<constant::InboundListenerPtr> Build(std::string kind, Option option, MakeStart make_start, Announce announce) {
  // Has to come before the encoding below: that is how the defaults written into `option.Base` get
  // into the config text.
  auto b = base::Base::New(option.Base);
  if (!b) return Fail(b.error());
  // Encoded while `option` is still whole, since the next statement moves it away.
  auto config = std::make_shared<base::OptionConfig>(option.Base.NameStr, std::move(kind),
                                                     structure::Encode(option, base::kCanonicalTag).dump());
  // The record becomes shared and const here: the start closure keeps it alive and reads it for
  // each address, long after the constructor has returned.
  auto start = make_start(std::make_shared<const Option>(std::move(option)));
  return constant::InboundListenerPtr(
      std::make_shared<LocalListener>(std::move(*b), std::move(config), std::move(start), std::move(announce)));
}

using ProxyMaker = Result<inbound::ProxyListenerPtr> (*)(const inbound::AuthServer&, constant::Tunnel&,
                                                          inbound::Additions);

// A proxy worker on each address, with a SOCKS UDP companion when `udp`.
template <class Option>
Start ProxyStart(std::shared_ptr<const Option> o, ProxyMaker make, bool udp) {
  return [o, make, udp](const std::string& addr, constant::Tunnel& tunnel, std::vector<Worker>& out) -> Result<void> {
    auto tcp = make(AuthServerOf(*o, addr), tunnel, o->Base.Additions());
    if (!tcp) return Fail(tcp.error());
    // Appended before UDP is tried. If the companion then fails, the caller finds the TCP worker
    // in the list and closes it.
    out.push_back(Hold(std::move(*tcp), true));
    if (!udp) return {};
    auto u = socks::NewUDP(addr, tunnel, o->Base.Additions());
    if (!u) return Fail(u.error());
    out.push_back(Hold(std::move(*u), false));
    return {};
  };
}

}  // namespace

// Makes two passes over the list, one per value of `tcp`, and goes on after a failure so that one
// bad worker can't keep the others open. Workers started as UDP 1, TCP 2, TCP 3, UDP 4 close as 2,
// 3, 1, 4, and the errors are joined in that order.
Result<void> detail::CloseWorkers(std::vector<Worker>& workers) {
  std::vector<Error> errors;
  for (bool tcp : {true, false}) {
    for (auto& w : workers) {
      if (w.tcp != tcp) continue;
      // The address is asked for after the close has failed, so a worker must still be able to
      // give it then.
      if (auto r = w.close(); !r) errors.push_back(Errorf("close {} listener {} err: {}", w.close_word, w.address(), r.error()));
    }
  }
  // Drops the closures and the listeners they hold, failed ones included. A second call therefore
  // finds nothing to do and succeeds.
  workers.clear();
  if (errors.empty()) return {};
  return Fail(Error::Join(std::move(errors)));
}

// The table is a function-local static: built on the first call, then shared by reference. `Build`
// encodes through such tables, so a field left out of one would not show in the config text.
const structure::FieldTable<HTTPOption>& HTTPOption::Fields() {
  static const structure::FieldTable<HTTPOption> t{
      structure::F<&HTTPOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&HTTPOption::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&HTTPOption::Certificate>("Certificate", {{"inbound", "certificate,omitempty"}}),
      structure::F<&HTTPOption::PrivateKey>("PrivateKey", {{"inbound", "private-key,omitempty"}}),
      structure::F<&HTTPOption::ClientAuthType>("ClientAuthType", {{"inbound", "client-auth-type,omitempty"}}),
      structure::F<&HTTPOption::ClientAuthCert>("ClientAuthCert", {{"inbound", "client-auth-cert,omitempty"}}),
      structure::F<&HTTPOption::EchKey>("EchKey", {{"inbound", "ech-key,omitempty"}}),
      structure::F<&HTTPOption::RealityConfig>("RealityConfig", {{"inbound", "reality-config,omitempty"}}),
  };
  return t;
}

// Serves "mixed" items too, as `MixedOption` is an alias of this type; a key added here applies to
// both kinds.
const structure::FieldTable<SocksOption>& SocksOption::Fields() {
  static const structure::FieldTable<SocksOption> t{
      structure::F<&SocksOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&SocksOption::Users>("Users", {{"inbound", "users,omitempty"}}),
      structure::F<&SocksOption::UDP>("UDP", {{"inbound", "udp,omitempty"}}),
      structure::F<&SocksOption::Certificate>("Certificate", {{"inbound", "certificate,omitempty"}}),
      structure::F<&SocksOption::PrivateKey>("PrivateKey", {{"inbound", "private-key,omitempty"}}),
      structure::F<&SocksOption::ClientAuthType>("ClientAuthType", {{"inbound", "client-auth-type,omitempty"}}),
      structure::F<&SocksOption::ClientAuthCert>("ClientAuthCert", {{"inbound", "client-auth-cert,omitempty"}}),
      structure::F<&SocksOption::EchKey>("EchKey", {{"inbound", "ech-key,omitempty"}}),
      structure::F<&SocksOption::RealityConfig>("RealityConfig", {{"inbound", "reality-config,omitempty"}}),
  };
  return t;
}

const structure::FieldTable<RedirOption>& RedirOption::Fields() {
  static const structure::FieldTable<RedirOption> t{
      structure::F<&RedirOption::Base>("BaseOption", {}, {.embedded = true}),
  };
  return t;
}

const structure::FieldTable<TProxyOption>& TProxyOption::Fields() {
  static const structure::FieldTable<TProxyOption> t{
      structure::F<&TProxyOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&TProxyOption::UDP>("UDP", {{"inbound", "udp,omitempty"}}),
  };
  return t;
}

// Unlike the optional keys of the other tables, `network` and `target` carry no `omitempty`.
const structure::FieldTable<TunnelOption>& TunnelOption::Fields() {
  static const structure::FieldTable<TunnelOption> t{
      structure::F<&TunnelOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&TunnelOption::Network>("Network", {{"inbound", "network"}}),
      structure::F<&TunnelOption::Target>("Target", {{"inbound", "target"}}),
  };
  return t;
}

// Passes `false` for `udp`, so an HTTP item has exactly one TCP worker per address.
Result<constant::InboundListenerPtr> NewHTTP(const HTTPOption& option) {
  return Build(
      "http", option, [](std::shared_ptr<const HTTPOption> o) { return ProxyStart(o, http::NewWithConfig, false); },
      [](const std::string& name, const std::string& addr) {
        log::Infoln("HTTP[{}] proxy listening at: {}", name, addr);
      });
}

Result<constant::InboundListenerPtr> NewSocks(const SocksOption& option) {
  return Build(
      "socks", option, [](std::shared_ptr<const SocksOption> o) { return ProxyStart(o, socks::NewWithConfig, o->UDP); },
      [](const std::string& name, const std::string& addr) {
        log::Infoln("SOCKS[{}] proxy listening at: {}", name, addr);
      });
}

// Differs from `NewSocks` in the TCP side only: `mixed::NewWithConfig` picks the protocol per
// connection, while the UDP companion is the same SOCKS one.
Result<constant::InboundListenerPtr> NewMixed(const MixedOption& option) {
  return Build(
      "mixed", option, [](std::shared_ptr<const MixedOption> o) { return ProxyStart(o, mixed::NewWithConfig, o->UDP); },
      [](const std::string& name, const std::string& addr) {
        log::Infoln("Mixed(http+socks)[{}] proxy listening at: {}", name, addr);
      });
}

Result<constant::InboundListenerPtr> NewTunnel(const TunnelOption& option) {
  // Copied out because `Announce` receives only the name and the address, while this kind's
  // success line also shows the target.
  const std::string target = option.Target;
  return Build(
      "tunnel", option,
      [](std::shared_ptr<const TunnelOption> o) -> Start {
        return [o](const std::string& addr, constant::Tunnel& tunnel, std::vector<Worker>& out) -> Result<void> {
          // Workers start in the order the item lists its networks. With "tcp" and "udp" on two
          // addresses, four workers result.
          for (const auto& network : o->Network) {
            if (network == "tcp") {
              auto l = portforward::New(addr, o->Target, o->Base.SpecialProxy, tunnel, o->Base.Additions());
              if (!l) return Fail(l.error());
              out.push_back(Hold(std::move(*l), true, "tcp://"));
            } else if (network == "udp") {
              auto l = portforward::NewUDP(addr, o->Target, o->Base.SpecialProxy, tunnel, o->Base.Additions());
              if (!l) return Fail(l.error());
              out.push_back(Hold(std::move(*l), false, "udp://"));
            } else {
              // An unknown name is logged and skipped rather than failing the item, so the
              // remaining networks still start.
              log::Warnln("unknown network type: {}, passed", network);
            }
          }
          return {};
        };
      },
      [target](const std::string& name, const std::string& addr) {
        log::Infoln("Tunnel[{}]({})proxy listening at: {}", name, target, addr);
      });
}

Result<constant::InboundListenerPtr> NewRedir(const RedirOption& option) {
  return Build(
      "redir", option,
      [](std::shared_ptr<const RedirOption> o) -> Start {
        return [o](const std::string& addr, constant::Tunnel& tunnel, std::vector<Worker>& out) -> Result<void> {
          auto l = redir::New(addr, tunnel, o->Base.Additions());
          if (!l) return Fail(l.error());
          // Counts as TCP for the closing order, but a close error names it "redir".
          out.push_back(Hold(std::move(*l), true, "", "redir"));
          return {};
        };
      },
      [](const std::string& name, const std::string& addr) {
        log::Infoln("Redir[{}] proxy listening at: {}", name, addr);
      });
}

Result<constant::InboundListenerPtr> NewTProxy(const TProxyOption& option) {
  return Build(
      "tproxy", option,
      [](std::shared_ptr<const TProxyOption> o) -> Start {
        return [o](const std::string& addr, constant::Tunnel& tunnel, std::vector<Worker>& out) -> Result<void> {
          auto l = tproxy::New(addr, tunnel, o->Base.Additions());
          if (!l) return Fail(l.error());
          // In the list before UDP is attempted, for the same reason as in `ProxyStart`: a UDP
          // failure must leave it closable.
          out.push_back(Hold(std::move(*l), true));
          if (!o->UDP) return {};
          auto u = tproxy::NewUDP(addr, tunnel, o->Base.Additions());
          if (!u) return Fail(u.error());
          out.push_back(Hold(std::move(*u), false));
          return {};
        };
      },
      [](const std::string& name, const std::string& addr) {
        log::Infoln("TProxy[{}] proxy listening at: {}", name, addr);
      });
}

}  // namespace zentra::listener::local
