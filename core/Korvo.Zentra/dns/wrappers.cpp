// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The rcode pseudo-nameserver, the client wrappers and the message helpers
// the resolver and the local server share.

#include <algorithm>
#include <array>
#include <utility>

#include "dns/client.h"
#include "log/log.h"

namespace zentra::dns {
namespace {

using common::netip::Addr;
using common::netip::Prefix;

// Answers without asking a server: the reply is the query itself, copied, with the response flag
// and the fixed rcode set. No answer records are added.
class RCodeClient final : public Client {
 public:
  RCodeClient(std::uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Task<Result<Msg>> ExchangeContext(const context::Context&, const Msg& query) override {
    Msg m = query;
    m.Hdr.Response = true;
    m.Hdr.Rcode = rcode_;
    co_return m;
  }

 private:
  std::uint16_t rcode_;
  std::string addr_;
};

// Forwards everything to the wrapped client.
class Wrapped : public Client {
 public:
  explicit Wrapped(ClientPtr inner) : inner_(std::move(inner)) {}
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }

 protected:
  ClientPtr inner_;
};

// Sends the wrapped client a query that carries a client subnet option; the inner reply is passed
// back unchanged.
class ClientWithEdns0Subnet final : public Wrapped {
 public:
  ClientWithEdns0Subnet(ClientPtr inner, Prefix prefix, bool override)
      : Wrapped(std::move(inner)), prefix_(std::move(prefix)), override_(override) {}
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    // The caller's query is const and stays as it was. The copy lives in this coroutine's frame,
    // so the reference handed to the inner client holds until its exchange has ended.
    Msg copy = query;
    SetEdns0Subnet(copy, prefix_, override_);
    co_return co_await inner_->ExchangeContext(ctx, copy);
  }

 private:
  Prefix prefix_;
  bool override_;
};

// Answers a query for one record type locally with an empty reply and hands the rest to the
// wrapped client, which is then not asked about that type at all.
class ClientWithDisableType final : public Wrapped {
 public:
  ClientWithDisableType(ClientPtr inner, std::uint16_t qtype) : Wrapped(std::move(inner)), qtype_(qtype) {}
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    // Any question of the disabled type is enough, not only the first.
    if (std::any_of(query.Question.begin(), query.Question.end(),
                    [this](const msg::Question& q) { return q.Qtype == qtype_; }))
      co_return HandleMsgWithEmptyAnswer(query);
    co_return co_await inner_->ExchangeContext(ctx, query);
  }

 private:
  std::uint16_t qtype_;
};

}  // namespace

ClientPtr NewRCodeClient(const std::string& name) {
  static const std::array<std::pair<std::string_view, std::uint16_t>, 6> kCodes{{
      {"success", msg::RcodeSuccess},
      {"format_error", msg::RcodeFormatError},
      {"server_failure", msg::RcodeServerFailure},
      {"name_error", msg::RcodeNameError},
      {"not_implemented", msg::RcodeNotImplemented},
      {"refused", msg::RcodeRefused},
  }};
  for (const auto& [n, code] : kCodes)
    if (n == name) return std::make_shared<RCodeClient>(code, "rcode://" + name);
  // The configuration parser lets only the names above through.
  log::Errorln("unsupported RCode type: {}", name);
  // An unknown name still yields a usable client, one that answers with server failure, so callers
  // get no null pointer from here.
  return std::make_shared<RCodeClient>(msg::RcodeServerFailure, "rcode://" + name);
}

// True for the bare client: once one of the wrappers of this file is around it, the dynamic type
// is the wrapper's and the result is false. A null pointer gives false too.
bool IsRCodeClient(const Client* c) { return dynamic_cast<const RCodeClient*>(c) != nullptr; }

// Hands back the client it was given when "ecs" is absent, empty or unparsable, so a bad value
// costs the option but not the nameserver.
ClientPtr WrapClientWithEdns0Subnet(ClientPtr c, const Params& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  Prefix prefix;
  if (auto p = common::netip::ParsePrefix(it->second)) {
    prefix = *p;
  } else if (auto a = common::netip::ParseAddr(it->second)) {
    prefix = Prefix(*a, a->BitLen());
  } else {
    log::Warnln("DNS [{}] config with invalid ecs: {}", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [{}] config with ecs: {}", c->Address(), prefix.String());
  auto ov = params.find("ecs-override");
  // Override needs the exact text "true"; another value, or no entry, leaves it off. The client is
  // moved from here, so the log lines that ask for its address have to come earlier.
  return std::make_shared<ClientWithEdns0Subnet>(std::move(c), prefix, ov != params.end() && ov->second == "true");
}

ClientPtr WrapClientWithDisableType(ClientPtr c, std::uint16_t qtype) {
  return std::make_shared<ClientWithDisableType>(std::move(c), qtype);
}

// Returns false, with the option untouched, when the message already has a subnet option and
// override is off; otherwise the option is written and the result is true.
bool SetEdns0Subnet(Msg& m, const Prefix& prefix, bool override) {
  msg::RR* opt = m.IsEdns0();
  msg::EDNS0Option* ecs = nullptr;
  if (opt != nullptr) {
    if (auto* data = opt->As<msg::OPTData>()) {
      for (auto& o : data->Options) {
        if (o.Code == msg::EDNS0Subnet) {
          ecs = &o;
          break;
        }
      }
    } else {
      // Without this, the lookup of the options further down would get a null pointer for such a
      // record.
      opt->Data = msg::OPTData{};  // an OPT record whose options did not decode
    }
  }
  if (ecs != nullptr && !override) return false;
  if (opt == nullptr) {
    m.Extra.push_back(msg::NewOPT());
    // Taken after the insertion, because growing the vector can move its records.
    opt = &m.Extra.back();
  }
  auto& options = opt->As<msg::OPTData>()->Options;
  if (ecs == nullptr) {
    // Starts with empty data, which the scope lookup below takes as having no earlier scope to
    // keep.
    options.push_back({msg::EDNS0Subnet, {}});
    ecs = &options.back();
  }
  const Addr a = prefix.Addr().Is4In6() ? prefix.Addr().Unmap() : prefix.Addr();
  msg::Subnet s;
  s.Family = a.Is4() ? 1 : 2;
  s.SourceNetmask = static_cast<std::uint8_t>(prefix.Bits());
  // The scope of an option already there is left as it was.
  if (!ecs->Data.empty()) {
    if (auto old = msg::DecodeSubnet(ecs->Data)) s.SourceScope = old->SourceScope;
  }
  s.Address = a;
  ecs->Data = msg::EncodeSubnet(s);
  return true;
}

Msg HandleMsgWithEmptyAnswer(const Msg& query) {
  Msg m;
  m.SetReply(query);
  m.Hdr.Authoritative = true;
  m.Hdr.RecursionAvailable = true;
  return m;
}

std::vector<Addr> MsgToIP(const Msg& m) {
  std::vector<Addr> out;
  for (const auto& rr : m.Answer) {
    if (const auto* a = rr.As<msg::AData>()) {
      out.push_back(a->A.Unmap());
    } else if (const auto* aaaa = rr.As<msg::AAAAData>()) {
      out.push_back(aaaa->AAAA.Unmap());
    }
  }
  return out;
}

void SetMsgTTL(Msg& m, std::uint32_t ttl) {
  // An OPT record's TTL field holds its EDNS version and flags, not a TTL.
  for (auto* sec : {&m.Answer, &m.Ns, &m.Extra})
    for (auto& rr : *sec)
      if (rr.Type != msg::TypeOPT) rr.Ttl = ttl;
}

// CNAME counts as an address question here, besides A and AAAA; another class than INET does not
// qualify, whatever the type.
bool IsIPRequest(const msg::Question& q) {
  return q.Qclass == msg::ClassINET && (q.Qtype == msg::TypeA || q.Qtype == msg::TypeAAAA || q.Qtype == msg::TypeCNAME);
}

}  // namespace zentra::dns
