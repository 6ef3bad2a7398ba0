// g++ 12 misreports the frame deallocation of these coroutines at -O2.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dns/system.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/format/format.h"
#include "config/parser.h"
#include "log/log.h"

namespace zentra::dns {
namespace {

constexpr std::uint32_t kRemoveAfterMissing = 12;
constexpr std::size_t kMaxLine = 64 * 1024;

struct SystemDnsClient {
  std::uint32_t disable_times = 0;
  ClientPtr client;
};

ClientPtr UDPClientFor(const std::string& ip, const std::string& port) {
  config::NameServer ns;
  ns.Net = "udp";
  ns.Addr = common::netip::JoinHostPort(ip, port);
  return Transform({ns}, nullptr).front();
}

class SystemClient final : public Client {
 public:
  explicit SystemClient(SystemClientOptions o) : o_(std::move(o)) {}

  std::string Address() const override {
    auto [list, err] = DnsClients();
    std::string tag;
    if (list.empty() && !o_.default_ns.empty()) {
      list = o_.default_ns;
      tag = "[defaultNS]";
    }
    std::string addrs;
    for (const auto& c : list) {
      if (!addrs.empty()) addrs += ',';
      addrs += c->Address();
    }
    return "system" + tag + "(" + addrs + ")";
  }

  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& query) override {
    auto [list, err] = DnsClients();
    if (list.empty() && !o_.default_ns.empty()) {
      list = o_.default_ns;
    } else if (err) {
      co_return Fail(*err);
    }
    auto r = co_await BatchExchange(ctx, list, query);
    co_return std::move(r.msg);
  }

 private:
  // The enabled clients, refreshing from the file first when that is due;
  // the read error when none is enabled.
  std::pair<Clients, std::optional<Error>> DnsClients() const {
    std::lock_guard lock(mu_);
    std::optional<Error> err;
    const auto now = std::chrono::steady_clock::now();
    if (!flushed_ || now - last_flush_ > o_.period) {
      auto servers = ReadResolvConf(o_.path);
      if (!servers) {
        err = servers.error();
      } else {
        log::Debugln("[DNS] system dns update to {}", common::format::List(*servers));
        for (const auto& ip : *servers) {
          if (component::resolver::IsSystemDnsBlacklisted({ip}) || clients_.contains(ip)) continue;
          clients_.emplace(ip, SystemDnsClient{0, UDPClientFor(ip, o_.port)});
        }
        bool available = false;
        for (auto it = clients_.begin(); it != clients_.end();) {
          if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
            it->second.disable_times = 0;
            available = true;
            ++it;
          } else if (it->second.disable_times > kRemoveAfterMissing) {
            it = clients_.erase(it);
          } else {
            ++it->second.disable_times;
            ++it;
          }
        }
        if (available) {
          last_flush_ = now;
          flushed_ = true;
        }
      }
    }
    Clients out;
    for (const auto& [ip, c] : clients_)
      if (c.disable_times == 0) out.push_back(c.client);
    if (!out.empty()) err.reset();
    return {std::move(out), std::move(err)};
  }

  SystemClientOptions o_;
  mutable std::mutex mu_;
  mutable std::map<std::string, SystemDnsClient> clients_;
  mutable std::chrono::steady_clock::time_point last_flush_{};
  mutable bool flushed_ = false;
};

}  // namespace

ClientPtr NewSystemClient(SystemClientOptions options) { return std::make_shared<SystemClient>(std::move(options)); }

Result<std::vector<std::string>> ReadResolvConf(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("failed to read {}: {}", path, Error::FromCode({errno, std::generic_category()})));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value) || key != "nameserver") continue;
    auto ip = common::netip::ParseAddr(value);
    if (!ip) continue;
    out.push_back(ip->String());
  }
  return out;
}

ResolverPtr NewSystemResolver(const std::vector<std::string>& default_servers, std::string path) {
  std::vector<config::NameServer> defaults;
  for (const auto& s : default_servers) {
    config::NameServer ns;
    ns.Addr = s;
    defaults.push_back(ns);
  }
  SystemClientOptions o;
  o.path = std::move(path);
  o.default_ns = Transform(defaults, nullptr);
  return NewResolverOf(NewSystemClient(std::move(o)));
}

const std::vector<std::string>& DefaultSystemNameservers() {
  static const std::vector<std::string> kServers{"114.114.114.114:53", "8.8.8.8:53"};
  return kServers;
}

}  // namespace zentra::dns
