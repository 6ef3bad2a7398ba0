/*
 * Turns one item of the listeners list into a TUN inbound. NewTun builds the base and a config
 * snapshot without opening anything; Listen then creates the real listener from the stored option,
 * and Close or destruction ends it. Preset and Fields supply an item's starting values and its
 * keys.
 */
#include "listener/tun/kind.h"

#include "common/structure/fields.h"
#include "listener/tun/tun.h"
#include "log/log.h"

namespace zentra::listener::tun {
namespace {

// The listener pointer is null before a successful Listen and after Close, and then the address is
// empty.
class TunKind final : public constant::InboundListener {
 public:
  TunKind(base::Base b, TunOption option, constant::InboundConfigPtr config)
      : base_(std::move(b)), option_(std::move(option)), config_(std::move(config)) {}
  ~TunKind() override { (void)Close(); }

  std::string Address() const override { return l_ ? l_->Address() : std::string(); }
  Result<void> Close() override {
    if (!l_) return {};
    auto r = l_->Close();
    // Emptied even when closing failed, so a second call, such as the destructor's, does nothing.
    l_.reset();
    return r;
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  Result<void> Listen(constant::Tunnel& tunnel) override {
    Tun settings;
    settings.Options = option_.Options;
    // Set here because an item has no "enable" key; listening is what turns it on.
    settings.Options.Enable = true;
    settings.Inet4Address = option_.Inet4Address;
    auto l = New(std::move(settings), tunnel, option_.Base.Additions());
    if (!l) return Fail(l.error());
    // Stored only on success, and before the log line, because Address reads it.
    l_ = std::move(*l);
    log::Infoln("Tun[{}] proxy listening at: {}", base_.Name(), Address());
    return {};
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  base::Base base_;
  TunOption option_;
  constant::InboundConfigPtr config_;
  ListenerPtr l_;
};

}  // namespace

const common::structure::FieldTable<TunOption>& TunOption::Fields() {
  namespace structure = common::structure;
  // Embedded entries put their keys on the same level as "inet4-address" instead of nesting them.
  static const structure::FieldTable<TunOption> t{
      structure::F<&TunOption::Base>("BaseOption", {}, {.embedded = true}),
      structure::F<&TunOption::Options>("Options", {}, {.embedded = true}),
      structure::F<&TunOption::Inet4Address>("Inet4Address", {{"inbound", "inet4-address,omitempty"}}),
  };
  return t;
}

TunOption TunOption::Preset() {
  TunOption o;
  // Starts from RawTun's defaults, then switches off or clears what an item has to ask for itself.
  o.Options = zentra::config::RawTun{};
  o.Options.AutoRoute = false;
  o.Options.AutoDetectInterface = false;
  o.Options.RecvMsgX = false;
  o.Options.Inet6Address.reset();
  o.Options.DNSHijack = {"0.0.0.0:53"};
  return o;
}

Result<constant::InboundListenerPtr> NewTun(const TunOption& given) {
  TunOption option = given;
  auto b = base::Base::New(option.Base);
  if (!b) return Fail(b.error());
  // The option is encoded before the return statement moves it into the listener.
  auto config = std::make_shared<base::OptionConfig>(option.Base.NameStr, "tun",
                                                     common::structure::Encode(option, base::kCanonicalTag).dump());
  return constant::InboundListenerPtr(std::make_shared<TunKind>(std::move(*b), std::move(option), std::move(config)));
}

}  // namespace zentra::listener::tun
