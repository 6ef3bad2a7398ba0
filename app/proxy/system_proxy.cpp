/*
 * Switches the web, secure web and SOCKS proxies of the network services on and off with
 * networksetup. Starting lists the enabled services, merges them into the record file and then
 * runs the commands service by service. Stopping combines that record with a look at each
 * service's current web proxy to choose its targets, and deletes the record once all of them are
 * cleared. Both hold mu_ throughout, so the record and the settings change together; each command
 * goes through runSetting(), which the other platform and DNS classes share.
 */
#include "app/proxy/system_proxy.h"

#include <QFile>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/common/base/bounded_json.h"
#include "app/common/print.h"
#include "app/common/private_file.h"
#include "app/proxy/text.h"

namespace app::proxy {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool runSetting(common::CommandRunner& runner, const std::string& program, const std::vector<std::string>& arguments,
                common::CommandResult* result) {
  common::CommandResult r = runner.run(program, arguments);
  // An exit code of 0 is not enough: a run that timed out or was cancelled counts as failed, and
  // its output may be incomplete.
  const bool ok = r.started && r.exitCode == 0 && !r.timedOut && !r.cancelled;
  if (!ok) {
    std::string line;
    if (r.timedOut || r.cancelled) {
      line = "System setting " + common::describeFailure(r, common::CommandRunner::kLimit) + ": " + program;
    } else {
      line = r.started ? "System setting failed (exit " + std::to_string(r.exitCode) + "): " + program
                       : "System setting could not run: " + program;
    }
    // Each argument is quoted, so that an empty one or one with spaces can be recognised in the
    // log.
    for (const std::string& a : arguments) line += " \"" + a + "\"";
    const std::string err = trim(r.standardError);
    if (!err.empty()) line += ": " + err;
    common::commonPrint().log(line, enums::LogLevel::warning);
  }
  // Filled on failure too, because callers look at started to tell a program that cannot run from
  // a command that was refused. The move comes last, after the log text has been built from r.
  if (result) *result = std::move(r);
  return ok;
}

Proxy::Proxy(common::CommandRunner& runner, SystemPrograms programs, std::string statePath, std::string privateRoot)
    : runner_(runner), programs_(std::move(programs)), statePath_(std::move(statePath)),
      privateRoot_(std::move(privateRoot)) {}

std::optional<std::vector<std::string>> Proxy::networkServices() {
  common::CommandResult r;
  if (!runSetting(runner_, programs_.networksetup, {"-listallnetworkservices"}, &r)) return std::nullopt;
  // Disabled services, and the explanatory first line, carry an asterisk.
  std::vector<std::string> services;
  for (std::string& line : split(r.standardOutput, "\n")) {
    if (line.find('*') != std::string::npos || trim(line).empty()) continue;
    // The name is kept as listed, since later commands must pass it back to networksetup exactly.
    services.push_back(std::move(line));
  }
  return services;
}

// A file without a usable list of services counts as no record. A missing port stays 0, which
// webProxyIsOurs() rejects, so such a record works through its service names alone.
std::optional<Proxy::SetRecord> Proxy::setRecord() const {
  QFile f(QString::fromStdString(statePath_));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const nlohmann::json j = common::parseJson(f.readAll().toStdString());
  if (!j.is_object() || !j.contains("services") || !j["services"].is_array()) return std::nullopt;
  SetRecord record;
  for (const auto& s : j["services"])
    if (s.is_string()) record.services.push_back(s.get<std::string>());
  if (j.contains("port") && j["port"].is_number_integer()) record.port = j["port"].get<std::int64_t>();
  return record;
}

bool Proxy::writeRecord(const SetRecord& record) {
  const nlohmann::json j = {{"services", record.services}, {"port", record.port}};
  const std::string err = common::writePrivateFile(statePath_, QByteArray::fromStdString(j.dump()), privateRoot_);
  if (!err.empty()) common::commonPrint().log("System proxy record not saved: " + err, enums::LogLevel::warning);
  return err.empty();
}

bool Proxy::webProxyIsOurs(const std::string& service, std::int64_t port) {
  if (port <= 0) return false;
  common::CommandResult r;
  if (!runSetting(runner_, programs_.networksetup, {"-getwebproxy", service}, &r)) return false;
  std::string server, portText;
  for (const std::string& line : split(r.standardOutput, "\n")) {
    // rfind with position 0 tests for a prefix; 7 and 5 are the lengths of the two labels.
    if (line.rfind("Server:", 0) == 0) server = trim(line.substr(7));
    if (line.rfind("Port:", 0) == 0) portText = trim(line.substr(5));
  }
  return server == "127.0.0.1" && portText == std::to_string(port);
}

std::optional<bool> Proxy::startProxy(std::int64_t port, const std::vector<std::string>& bypassDomain) {
  std::lock_guard lock(mu_);
  const auto services = networkServices();
  if (!services) return false;
  // Written down before anything changes; services of an earlier start not
  // cleared yet stay in the record.
  SetRecord record{*services, port};
  if (const auto old = setRecord())
    for (const std::string& s : old->services)
      if (!contains(record.services, s)) record.services.push_back(s);
  writeRecord(record);

  std::string bypass;
  for (std::size_t i = 0; i < bypassDomain.size(); ++i) bypass += (i ? "," : "") + bypassDomain[i];
  const std::string p = std::to_string(port);
  bool ok = true;
  for (const std::string& service : *services) {
    const std::vector<std::vector<std::string>> runs = {
        {"-setwebproxystate", service, "on"},
        {"-setwebproxy", service, "127.0.0.1", p},
        {"-setsecurewebproxystate", service, "on"},
        {"-setsecurewebproxy", service, "127.0.0.1", p},
        {"-setsocksfirewallproxystate", service, "on"},
        {"-setsocksfirewallproxy", service, "127.0.0.1", p},
        {"-setproxybypassdomains", service, bypass},
    };
    for (const auto& args : runs) {
      common::CommandResult r;
      if (!runSetting(runner_, programs_.networksetup, args, &r)) ok = false;
      // A refused command still lets the others run, but if the program cannot be started the
      // remaining commands would fail the same way.
      if (!r.started) return false;
    }
  }
  return ok;
}

std::optional<bool> Proxy::stopProxy(std::int64_t port) {
  std::lock_guard lock(mu_);
  const std::optional<SetRecord> record = setRecord();
  const auto services = networkServices();
  if (!services) return false;
  std::vector<std::string> targets;
  for (const std::string& service : *services) {
    const bool recorded = record && contains(record->services, service);
    // The record is asked first, which saves a command for each service found in it. The rest are
    // checked against the given port, then against the recorded port if it differs: with 7890
    // recorded and 7891 given, a service still pointing at 7890 is also cleared.
    if (recorded || webProxyIsOurs(service, port) || (record && record->port != port && webProxyIsOurs(service, record->port)))
      targets.push_back(service);
  }
  // The automatic-proxy state is left alone: starting never changes it.
  bool ok = true;
  for (const std::string& service : targets) {
    const std::vector<std::vector<std::string>> runs = {
        {"-setwebproxystate", service, "off"},
        {"-setsecurewebproxystate", service, "off"},
        {"-setsocksfirewallproxystate", service, "off"},
        {"-setproxybypassdomains", service, ""},
    };
    for (const auto& args : runs) {
      common::CommandResult r;
      if (!runSetting(runner_, programs_.networksetup, args, &r)) ok = false;
      if (!r.started) return false;
    }
  }
  // After a failure the record stays, so the next stop finds the same services again; the early
  // return above keeps it as well.
  if (ok && record) QFile::remove(QString::fromStdString(statePath_));
  return ok;
}

}  // namespace app::proxy
