#include "constant/metadata.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "constant/version.h"

namespace zentra::constant {

namespace {

using common::netip::Addr;

std::string IPText(const Addr& a) { return a.IsValid() ? a.String() : ""; }

nlohmann::ordered_json ListJson(const std::optional<std::vector<std::string>>& l) {
  if (!l) return nullptr;
  return *l;
}

}  // namespace

std::string Metadata::RemoteAddress() const {
  std::string host = !Host.empty() ? Host : DstIP.IsValid() ? DstIP.String() : "<nil>";
  return common::netip::JoinHostPort(host, std::to_string(DstPort));
}

std::string Metadata::SourceAddress() const {
  return common::netip::JoinHostPort(SrcIP.String(), std::to_string(SrcPort));
}

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::INNER) return std::string(EngineName);
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

common::netip::AddrPort Metadata::AddrPort() const {
  if (!DstIP.IsValid()) return {};
  return {DstIP.Unmap(), DstPort};
}

std::optional<common::netip::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return common::netip::AddrPort(DstIP.Unmap(), DstPort);
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

Result<void> Metadata::SetRemoteAddress(std::string_view addr) {
  auto split = common::netip::SplitHostPort(addr);
  if (!split) return Fail(split.error());
  const auto& [host, port_text] = *split;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size()) port = 0;
  if (auto ip = common::netip::ParseAddr(host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = host;
    DstIP = {};
  }
  DstPort = port;
  return {};
}

Result<void> Metadata::SetRemoteAddr(const NetAddr* addr) {
  if (addr == nullptr) return {};
  if (auto raw = addr->RawAddr()) {
    if (SetRemoteAddr(raw.get())) return {};
  }
  if (auto ap = addr->AddrPort(); ap && ap->Port() != 0) {
    DstPort = ap->Port();
    if (ap->Addr().IsValid()) {
      DstIP = ap->Addr().Unmap();
      return {};
    }
    if (auto plain = addr->AddrString()) {
      Host = *plain;
      return {};
    }
  }
  return SetRemoteAddress(addr->String());
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

void to_json(nlohmann::ordered_json& j, const Metadata& m) {
  j = nlohmann::ordered_json::object();
  j["network"] = String(m.NetWork);
  j["type"] = String(m.Type);
  j["sourceIP"] = IPText(m.SrcIP);
  j["destinationIP"] = IPText(m.DstIP);
  j["sourceGeoIP"] = ListJson(m.SrcGeoIP);
  j["destinationGeoIP"] = ListJson(m.DstGeoIP);
  j["sourceIPASN"] = m.SrcIPASN;
  j["destinationIPASN"] = m.DstIPASN;
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = IPText(m.InIP);
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = m.InName;
  j["inboundUser"] = m.InUser;
  j["host"] = m.Host;
  j["dnsMode"] = MarshalText(m.DNSMode);
  j["uid"] = m.Uid;
  j["process"] = m.Process;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  j["specialRules"] = m.SpecialRules;
  j["remoteDestination"] = m.RemoteDst;
  j["dscp"] = m.DSCP;
  j["sniffHost"] = m.SniffHost;
}

nlohmann::ordered_json ToJson(const Metadata& m) {
  nlohmann::ordered_json j;
  to_json(j, m);
  return j;
}

}  // namespace zentra::constant
