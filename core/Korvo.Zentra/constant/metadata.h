#pragma once
// The record of one proxied connection or UDP session, from the inbound that
// accepted it through routing to the outbound that carried it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.h"
#include "common/netip/addr.h"
#include "constant/enums.h"
#include "constant/net_addr.h"

namespace zentra::constant {

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  common::netip::Addr SrcIP;
  common::netip::Addr DstIP;
  /// Never filled lists are written as null.
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  common::netip::Addr InIP;
  std::uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::DNSNormal;
  std::uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  std::uint8_t DSCP = 0;
  NetAddrPtr RawSrcAddr;  // never serialised
  NetAddrPtr RawDstAddr;  // never serialised
  std::string SniffHost;
  /// The flow came inside a client's stream (a VMess, VLESS or Trojan
  /// association, a multiplex session, UDP over TCP): its source is that
  /// stream's end, never one of our packet sockets. Never serialised.
  bool InsideStream = false;
  /// The flow came as one stream or association of a carrier that holds many
  /// (a QUIC connection, a multiplex session): its name there, as
  /// `component::loopback::InnerId` makes it; the carrier's ends are the
  /// source and the inbound's address. Never serialised.
  std::optional<std::uint64_t> Inner;

  /// "host:port" ("[v6]:port"), host being Host, else DstIP, else "<nil>".
  std::string RemoteAddress() const;
  std::string SourceAddress() const;
  /// The source as log lines show it.
  std::string SourceDetail() const;
  /// DstIP (unmapped) with DstPort; unset when DstIP is.
  common::netip::AddrPort AddrPort() const;
  /// The UDP destination: only for udp with DstIP set.
  std::optional<common::netip::AddrPort> UDPAddr() const;
  /// Host, else the text of DstIP, else "<nil>".
  std::string String() const;
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }

  /// Sets the destination from "host:port": an IP host clears Host, a name
  /// clears DstIP; a bad port becomes 0. Fails only when the split fails.
  Result<void> SetRemoteAddress(std::string_view addr);
  /// Sets the destination from an address object (no object: no change).
  Result<void> SetRemoteAddr(const NetAddr* addr);
  void SwapSrcDst();
};

/// One `Metadata` is shared by everyone who handles its connection.
using MetadataPtr = std::shared_ptr<Metadata>;

/// Every key in record order; ports as strings, unset IPs as "".
void to_json(nlohmann::ordered_json& j, const Metadata& m);
nlohmann::ordered_json ToJson(const Metadata& m);

}  // namespace zentra::constant
