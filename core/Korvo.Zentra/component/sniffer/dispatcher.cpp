/*
 * Finds the host name a client is asking for by looking at its first bytes, and writes it into the
 * connection's metadata. For TCP, the rules and the skip list decide first whether to look at all,
 * then the sniffers that fit the port are tried in turn on peeked data, which stays in the buffer
 * for later readers. For UDP, a sniffer either reads the one packet at hand or wraps the sender to
 * collect several. Both paths pass the name through the same filter before the metadata changes.
 */
#include "component/sniffer/dispatcher.h"

#include <algorithm>

#include "common/netip/addr.h"
#include "log/log.h"

namespace zentra::component::sniffer {
namespace {

using constant::NetWork;
using namespace std::chrono_literals;

const Error ErrAllFailed{"all sniffer failed"};

// Lets `SniffDomain` pass over a host that is only an address, since that adds nothing to a
// destination already known by IP.
bool IsIPText(std::string_view s) { return common::netip::ParseAddr(s).has_value(); }

}  // namespace

bool IsDomainName(std::string_view s) {
  std::size_t limit = 253;
  if (!s.empty() && s.back() == '.') limit = 254;
  if (s.empty() || s.size() > limit) return false;
  bool non_numeric = false;
  // Starting as if a dot had just been read makes a leading dot or hyphen fail the same checks as
  // one inside the name.
  char last = '.';
  std::size_t label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no closing dot when the name ends without one, so its length and its final
  // character are checked here.
  if (last == '-' || label > 63) return false;
  return non_numeric;
}

void ReplaceDomainIn(constant::Metadata& m, std::string_view host, bool override) {
  m.SniffHost = std::string(host);
  if (override) {
    // Logged before the assignments below, because the line reports the old address and host.
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", constant::String(m.NetWork),
                 m.SourceDetail(), m.RemoteAddress(), m.Host, host);
    m.Host = std::string(host);
    m.DstIP = {};
  }
  // Applies with and without `override`: once a name was sniffed, the connection no longer counts
  // as DNS-mapped.
  m.DNSMode = constant::DNSMode::DNSNormal;
}

std::pair<DispatcherPtr, Result<void>> NewDispatcher(const config::SnifferConfig& cfg) {
  auto d = std::make_shared<Dispatcher>();
  d->skip_list_ = std::make_unique<Dispatcher::SkipList>(common::lru::WithSize(kSkipListSize),
                                                         common::lru::WithAge(kSkipListAge));
  d->enable_ = cfg.Enable;
  d->force_domain_ = cfg.ForceDomain;
  d->skip_src_address_ = cfg.SkipSrcAddress;
  d->skip_dst_address_ = cfg.SkipDstAddress;
  d->skip_domain_ = cfg.SkipDomain;
  d->force_dns_mapping_ = cfg.ForceDnsMapping;
  d->parse_pure_ip_ = cfg.ParsePureIp;
  for (const auto& [type, settings] : cfg.Sniffers) {
    auto s = NewSniffer(type, settings.Ports);
    if (!s) {
      log::Errorln("Sniffer name[{}] is error", constant::sniffer::String(type));
      return {std::make_shared<Dispatcher>(), Fail(s.error())};
    }
    // The order of this list is the order in which sniffers are tried.
    d->sniffers_.emplace_back(std::move(*s), settings);
  }
  return {std::move(d), Result<void>{}};
}

std::optional<std::uint8_t> Dispatcher::Failures(const std::string& key) {
  // A default-constructed dispatcher has no skip list, so the pointer is tested wherever it is
  // used.
  return skip_list_ ? skip_list_->Get(key) : std::nullopt;
}

void Dispatcher::SetClock(std::function<std::int64_t()> now) {
  if (skip_list_) skip_list_->SetClock(std::move(now));
}

// The address exclusions win over everything else. After them one reason is enough: no host is
// known and pure IPs are to be parsed, the address came from DNS mapping and that is forced, or
// the host is on the forced list. A connection with an ordinary host and none of these is left
// alone.
bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  for (const auto& matcher : skip_dst_address_)
    if (matcher->MatchIp(m.DstIP)) return false;
  for (const auto& matcher : skip_src_address_)
    if (matcher->MatchIp(m.SrcIP)) return false;
  if (m.Host.empty() && parse_pure_ip_) return true;
  if (m.DNSMode == constant::DNSMode::DNSMapping && force_dns_mapping_) return true;
  return std::any_of(force_domain_.begin(), force_domain_.end(),
                     [&](const auto& matcher) { return matcher->MatchDomain(m.Host); });
}

bool Dispatcher::DomainCanReplace(std::string_view host) const {
  if (host == "." || !IsDomainName(host)) return false;
  return std::none_of(skip_domain_.begin(), skip_domain_.end(),
                      [&](const auto& matcher) { return matcher->MatchDomain(host); });
}

void Dispatcher::CountFailure(const std::string& key) {
  if (!skip_list_) return;
  // A null `old` means there is no entry yet and counts as 0. The count stops at 6, the smallest
  // value that `TCPSniff` treats as too many; without the cap the 8-bit number would wrap from 255
  // to 0 and reopen the destination.
  skip_list_->Compute(key, [](std::uint8_t* old) {
    const std::uint8_t was = old != nullptr ? *old : 0;
    return std::pair<std::uint8_t, bool>{static_cast<std::uint8_t>(std::min<int>(was + 1, kSkipAfterFailures + 1)),
                                         false};
  });
}

Task<bool> Dispatcher::TCPSniff(common::net::BufferedConn& conn, constant::Metadata& m) {
  if (!ShouldOverride(m)) co_return false;
  // Stays empty when no sniffer fits the network and port, which ends the call before anything is
  // read from the client.
  std::optional<bool> override;
  for (const auto& [s, settings] : sniffers_) {
    const NetWork n = s->SupportNetwork();
    if ((n == NetWork::TCP || n == NetWork::ALLNet) && s->SupportPort(m.DstPort)) {
      override = settings.OverrideDest;
      break;
    }
  }
  if (!override) co_return false;

  // A forced host is sniffed even when its destination has reached the failure limit.
  const bool forced = std::any_of(force_domain_.begin(), force_domain_.end(),
                                  [&](const auto& matcher) { return matcher->MatchDomain(m.Host); });
  const std::string key = m.AddrPort().String();
  if (!forced && skip_list_) {
    // The test is greater than 5, so the sixth failure is the one that closes the destination for
    // later connections.
    if (auto count = skip_list_->Get(key); count && *count > kSkipAfterFailures) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", key);
      co_return false;
    }
  }

  auto host = co_await SniffDomain(conn, m, key);
  if (!host) {
    if (!forced) CountFailure(key);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", m.SrcIP.String(), m.SrcPort,
                 m.String(), m.DstPort);
    co_return false;
  }
  if (!DomainCanReplace(*host)) {
    log::Debugln("[Sniffer] Skip sni[{}]", *host);
    co_return false;
  }
  // An accepted name wipes the earlier failures, so the limit applies to failures since the last
  // success.
  if (skip_list_) skip_list_->Delete(key);
  ReplaceDomainIn(m, *host, *override);
  co_return true;
}

Task<Result<std::string>> Dispatcher::SniffDomain(common::net::BufferedConn& conn, const constant::Metadata& m,
                                                  const std::string& key) {
  const std::string src = m.SrcIP.String();
  for (const auto& [s, settings] : sniffers_) {
    if (s->SupportNetwork() != NetWork::TCP || !s->SupportPort(m.DstPort)) continue;

    // Waits for the client's first data.
    (void)conn.SetReadDeadline(common::net::Clock::now() + 1s);
    // Returns once a single byte is there, or after one second. The deadline is lifted right
    // afterwards so that it doesn't cut off later reads on the same connection.
    auto first = co_await conn.Peek(1);
    (void)conn.SetReadDeadline(common::net::kNoDeadline);
    if (first.err) {
      // A client that hung up is simply reported as failed, while one that stays silent is also
      // counted and has its connection closed.
      if (!first.err->Is(common::net::ErrEof)) {
        CountFailure(key);
        log::Errorln("[Sniffer] [{}] [{}] may not have any sent data, Consider adding skip", src, s->Protocol());
        (void)conn.Close();
      }
      co_return Fail(*first.err);
    }

    // Asks for just what has already arrived, so this step doesn't wait for more.
    auto all = co_await conn.Peek(conn.Buffered());
    if (all.err) {
      log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", src, s->Protocol(), *all.err);
      continue;
    }
    auto host = s->SniffData(all.bytes);
    if (!host) {
      // The sniffer recognised a beginning and names the total length it needs, as with a TLS
      // record arriving in pieces. It gets one more wait of up to a second and one more try; if
      // that falls short, the next sniffer has its turn.
      if (const auto* need = host.error().As<NeedAtLeast>()) {
        (void)conn.SetReadDeadline(common::net::Clock::now() + 1s);
        auto more = co_await conn.Peek(need->length);
        (void)conn.SetReadDeadline(common::net::kNoDeadline);
        if (more.err) {
          log::Debugln("[Sniffer] [{}] [{}] the data length not enough, error: {}", src, s->Protocol(), *more.err);
          continue;
        }
        host = s->SniffData(more.bytes);
      }
    }
    if (host && !IsIPText(*host)) co_return *host;
  }
  co_return Fail(ErrAllFailed);
}

constant::PacketSenderPtr Dispatcher::UDPSniff(const constant::PacketAdapterPtr& packet,
                                               constant::PacketSenderPtr sender) {
  constant::Metadata& m = packet->Metadata();
  if (!ShouldOverride(m)) return sender;
  std::optional<std::pair<std::string, bool>> found;
  for (const auto& [s, settings] : sniffers_) {
    const NetWork n = s->SupportNetwork();
    if ((n != NetWork::UDP && n != NetWork::ALLNet) || !s->SupportPort(m.DstPort)) continue;
    // Such a sniffer may need several packets, so the verdict comes later through the callback.
    // The wrapper takes over `sender`, which is why the function returns here and tries no further
    // sniffer.
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(s.get())) {
      // The session holds this dispatcher until it has its answer, even when
      // a new configuration replaces it meanwhile.
      std::shared_ptr<const Dispatcher> self = shared_from_this();
      const bool override = settings.OverrideDest;
      return multi->WrapperSender(std::move(sender), [self, override](constant::Metadata& md, std::string_view host) {
        if (self->DomainCanReplace(host))
          ReplaceDomainIn(md, host, override);
        else
          log::Debugln("[Sniffer] Skip sni[{}]", host);
      });
    }
    if (auto host = s->SniffData(packet->Data())) {
      found.emplace(std::move(*host), settings.OverrideDest);
      break;
    }
  }
  // The name came from this one packet, so the metadata is updated at once and the sender goes
  // back unchanged.
  if (found) {
    if (DomainCanReplace(found->first))
      ReplaceDomainIn(m, found->first, found->second);
    else
      log::Debugln("[Sniffer] Skip sni[{}]", found->first);
  }
  return sender;
}

}  // namespace zentra::component::sniffer
