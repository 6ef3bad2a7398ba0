#pragma once
// The frame every server kind of the listeners list shares (shadowsocks, and
// the other protocol servers as they land): the kind keeps its option record
// and the server record built from it once; `Listen` starts the protocol
// server with the item's three additions and a copy of that record, and the
// kind reports the server's addresses and closes it.
//
// A protocol server adds its option record (embedding `BaseOption`), its
// server record and its `New`, then builds its kind with `NewServerKind`:
//
//   Result<constant::InboundListenerPtr> NewTrojan(const TrojanOption& o) {
//     return base::NewServerKind<TrojanOption, TrojanServer>(
//         {"trojan", "Trojan"}, o, BuildTrojanServer, trojan::New);
//   }

#include <functional>
#include <memory>
#include <string>

#include "common/structure/fields.h"
#include "constant/listener.h"
#include "listener/base/base.h"
#include "log/log.h"

namespace zentra::listener::base {

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;

/// A kind's keyword ("shadowsocks") and the label of its start line
/// ("ShadowSocks" gives "ShadowSocks[%s] proxy listening at: %s").
struct ServerKindNames {
  std::string keyword;
  std::string label;
};

/// The addresses of a running server, host:port joined by ",".
std::string JoinAddrList(const constant::MultiAddrListener& l);

template <class Option, class Record>
class ServerKind final : public constant::InboundListener {
 public:
  using Start = std::function<Result<ServerPtr>(Record, constant::Tunnel&, inbound::Additions)>;

  ServerKind(ServerKindNames names, Base b, std::shared_ptr<const Option> option, constant::InboundConfigPtr config,
             Record record, Start start)
      : names_(std::move(names)),
        base_(std::move(b)),
        option_(std::move(option)),
        config_(std::move(config)),
        record_(std::move(record)),
        start_(std::move(start)) {}
  ~ServerKind() override { (void)Close(); }

  std::string Address() const override { return l_ ? JoinAddrList(*l_) : std::string(); }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    l_.reset();
    return r;
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  Result<void> Listen(constant::Tunnel& tunnel) override {
    auto l = start_(record_, tunnel, option_->Base.Additions());
    if (!l) return Fail(l.error());
    l_ = std::move(*l);
    log::Infoln("{}[{}] proxy listening at: {}", names_.label, base_.Name(), Address());
    return {};
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  const Record& ServerRecord() const { return record_; }

 private:
  ServerKindNames names_;
  Base base_;
  std::shared_ptr<const Option> option_;
  constant::InboundConfigPtr config_;
  Record record_;
  Start start_;
  ServerPtr l_;
};

/// Builds a server kind from its decoded record: the base first (its error
/// unchanged), then the server record by `build` (given the record with the
/// base's defaults written in, and the base).
template <class Option, class Record>
Result<constant::InboundListenerPtr> NewServerKind(
    ServerKindNames names, Option option, const std::function<Result<Record>(const Option&, const Base&)>& build,
    typename ServerKind<Option, Record>::Start start) {
  auto b = Base::New(option.Base);
  if (!b) return Fail(b.error());
  auto record = build(option, *b);
  if (!record) return Fail(record.error());
  auto config = std::make_shared<OptionConfig>(option.Base.NameStr, names.keyword,
                                               common::structure::Encode(option, kCanonicalTag).dump());
  auto shared = std::make_shared<const Option>(std::move(option));
  return constant::InboundListenerPtr(std::make_shared<ServerKind<Option, Record>>(
      std::move(names), std::move(*b), std::move(shared), std::move(config), std::move(*record), std::move(start)));
}

}  // namespace zentra::listener::base
