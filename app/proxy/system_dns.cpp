/*
 * Adds a resolver to the DNS servers of the service behind the default route and later puts the
 * old list back. updateDns() is the entry for both directions and holds mu_ throughout. Adding
 * looks up the service, reads its servers, writes them to the state file and only then changes
 * them; restoring reads that file, sets the list and deletes the file. The file's presence
 * therefore marks a change that may still have to be undone.
 */
#include "app/proxy/system_dns.h"

#include <QFile>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/common/base/bounded_json.h"
#include "app/common/print.h"
#include "app/common/private_file.h"
#include "app/proxy/text.h"

namespace app::proxy {

SystemDns::SystemDns(common::CommandRunner& runner, DnsPrograms programs, std::string statePath,
                     std::string privateRoot, std::string resolver)
    : runner_(runner), programs_(std::move(programs)), statePath_(std::move(statePath)),
      privateRoot_(std::move(privateRoot)), resolver_(std::move(resolver)) {}

// Joins two listings: route names the interface of the default route, and networksetup tells which
// service owns it. For "interface: en0" the block "(1) Wi-Fi" with "Device: en0" below it gives
// "Wi-Fi".
std::optional<std::string> SystemDns::defaultServiceName() {
  common::CommandResult r;
  if (!runSetting(runner_, programs_.route, {"-n", "get", "default"}, &r)) return std::nullopt;
  std::string line;
  for (const std::string& l : split(r.standardOutput, "\n"))
    if (l.find("interface:") != std::string::npos) {
      line = trim(l);
      break;
    }
  const std::vector<std::string> parts = split(line, " ");
  if (parts.size() != 2 || parts[1].empty()) return std::nullopt;
  const std::string device = "Device: " + parts[1];

  if (!runSetting(runner_, programs_.networksetup, {"-listnetworkserviceorder"}, &r)) return std::nullopt;
  // Matches title lines such as "(1) Wi-Fi"; a title without a number in the brackets is not
  // taken.
  static const std::regex numbered(R"(^\(\d+\).*)");
  for (const std::string& block : split(r.standardOutput, "\n\n")) {
    // "Device: en0)" or "Device: en0," — the name must end there, so en0 does not match en01.
    const std::size_t at = block.find(device);
    if (at == std::string::npos) continue;
    const std::size_t after = at + device.size();
    if (after < block.size() && (std::isalnum(static_cast<unsigned char>(block[after])) || block[after] == '.')) continue;
    std::string title;
    for (const std::string& l : split(block, "\n"))
      if (std::regex_match(l, numbered)) {
        title = trim(l);
        break;
      }
    const std::size_t space = title.find(' ');
    if (space == std::string::npos || space + 1 >= title.size()) return std::nullopt;
    // Cutting at the first space keeps names with spaces whole: "(2) USB LAN" gives "USB LAN".
    return title.substr(space + 1);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> SystemDns::dnsServers(const std::string& service) {
  common::CommandResult r;
  if (!runSetting(runner_, programs_.networksetup, {"-getdnsservers", service}, &r)) return std::nullopt;
  const std::string out = trim(r.standardOutput);
  std::vector<std::string> servers;
  // With no servers set, networksetup prints a sentence instead of a list. That is an empty list,
  // not a failed read: updateDns() goes on with an empty list but gives up on none.
  if (out.rfind("There aren't any DNS Servers set on", 0) == 0 || out.empty()) return servers;
  for (const std::string& l : split(out, "\n"))
    if (!trim(l).empty()) servers.push_back(trim(l));
  return servers;
}

std::optional<std::vector<std::string>> SystemDns::systemDns() {
  const auto service = defaultServiceName();
  if (!service) return std::nullopt;
  return dnsServers(*service);
}

// A file that is absent, cannot be opened or lacks the expected shape gives none, which
// restoreLocked() takes as nothing to restore.
std::optional<SystemDns::Saved> SystemDns::saved() const {
  QFile f(QString::fromStdString(statePath_));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const nlohmann::json j = common::parseJson(f.readAll().toStdString());
  if (!j.is_object() || !j.contains("service") || !j["service"].is_string() || !j.contains("servers") ||
      !j["servers"].is_array())
    return std::nullopt;
  Saved s{j["service"].get<std::string>(), {}};
  for (const auto& v : j["servers"])
    if (v.is_string()) s.servers.push_back(v.get<std::string>());
  return s;
}

bool SystemDns::setServers(const std::string& service, const std::vector<std::string>& servers) {
  std::vector<std::string> args = {"-setdnsservers", service};
  // networksetup takes the word Empty as the request to clear the list.
  if (servers.empty()) args.push_back("Empty");
  args.insert(args.end(), servers.begin(), servers.end());
  return runSetting(runner_, programs_.networksetup, args);
}

// The caller holds mu_. The file goes only after the servers are set, so a failed command leaves
// the list to restore from.
bool SystemDns::restoreLocked() {
  const std::optional<Saved> s = saved();
  if (!s) return true;
  if (!setServers(s->service, s->servers)) return false;  // kept for the next try
  QFile::remove(QString::fromStdString(statePath_));
  return true;
}

bool SystemDns::updateDns(bool restore) {
  std::lock_guard lock(mu_);
  if (restore) return restoreLocked();

  const auto service = defaultServiceName();
  // Without a default service there is nothing to change, which counts as success.
  if (!service) return true;
  // A list saved from another service goes back there before this one changes.
  if (const auto s = saved(); s && s->service != *service && !restoreLocked()) return false;
  const auto servers = dnsServers(*service);
  if (!servers) return false;
  // Returning here also protects the saved list: a second add would otherwise overwrite it with
  // one that already contains the resolver.
  if (std::find(servers->begin(), servers->end(), resolver_) != servers->end()) return true;

  const nlohmann::json j = {{"service", *service}, {"servers", *servers}};
  const std::string err = common::writePrivateFile(statePath_, QByteArray::fromStdString(j.dump()), privateRoot_);
  if (!err.empty()) {
    // Without the saved list the change could not be undone after a crash.
    common::commonPrint().log("System DNS not changed, its list could not be saved: " + err, enums::LogLevel::warning);
    return false;
  }
  std::vector<std::string> next = *servers;
  next.push_back(resolver_);
  return setServers(*service, next);
}

}  // namespace app::proxy
