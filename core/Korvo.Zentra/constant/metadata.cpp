/*
 * Fills a connection record from remote addresses and turns it into address texts, a source
 * description and JSON. SetRemoteAddr takes what it can from an address object and falls back on
 * SetRemoteAddress, which parses host:port text. The remote texts prefer Host over DstIP. Both
 * JSON forms, the tree of to_json and the direct text of WriteJson, walk ForEachJsonField, so a
 * field added there reaches both in the same order.
 */
#include "constant/metadata.h"

#include <charconv>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/strings/utf8.h"
#include "constant/metadata_json.h"

#include "constant/version.h"

namespace zentra::constant {

namespace {

using common::netip::Addr;

std::string IPText(const Addr& a) { return a.IsValid() ? a.String() : ""; }

// No list becomes null, while an empty list becomes [].
nlohmann::ordered_json ListJson(const std::optional<std::vector<std::string>>& l) {
  if (!l) return nullptr;
  return *l;
}

}  // namespace

namespace {
// A port's decimal text, made without a string.
class PortText {
 public:
  // Five characters hold the largest port, 65535, so to_chars cannot run out of room; no
  // terminating zero is written.
  explicit PortText(std::uint16_t port)
      : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, port).ptr - digits_)) {}
  // The view points into this object, so take it from a copy that lives as long as the view.
  std::string_view View() const { return {digits_, size_}; }

 private:
  char digits_[5];
  std::size_t size_;
};
}  // namespace

std::string Metadata::RemoteAddress() const {
  const PortText port(DstPort);
  if (!Host.empty()) return common::netip::JoinHostPort(Host, port.View());
  return common::netip::JoinHostPort(DstIP.IsValid() ? DstIP.String() : "<nil>", port.View());
}

std::string Metadata::SourceAddress() const {
  return common::netip::JoinHostPort(SrcIP.String(), PortText(SrcPort).View());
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

// AddrPort answers a default value when there is no address; here that case, like any network but
// UDP, gives nullopt.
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
  // Text left over after the digits counts as no port, like an empty or overflowing one: "80x" and
  // "70000" both give 0, and the call still succeeds.
  if (ec != std::errc() || p != port_text.data() + port_text.size()) port = 0;
  if (auto ip = common::netip::ParseAddr(host)) {
    // Host and DstIP replace each other here, or the old host would still win in RemoteAddress.
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    // Addresses come from requests and peers: the host is kept as UTF-8.
    Host = common::strings::ValidUTF8(std::string(host));
    DstIP = {};
  }
  DstPort = port;
  return {};
}

Result<void> Metadata::SetRemoteAddr(const NetAddr* addr) {
  if (addr == nullptr) return {};
  // The wrapped address goes first, by recursion; when that fails, this address is tried itself.
  if (auto raw = addr->RawAddr()) {
    if (SetRemoteAddr(raw.get())) return {};
  }
  if (auto ap = addr->AddrPort(); ap && ap->Port() != 0) {
    DstPort = ap->Port();
    if (ap->Addr().IsValid()) {
      DstIP = ap->Addr().Unmap();
      return {};
    }
    // With a port but no valid IP, the host is taken as text. Without such a text the whole
    // address is parsed below, which sets the port again.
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

namespace {

// The fields of the JSON form, in order: `f(key, value)` with a text, an
// integer or the optional list of texts. A text made for the field (an
// address) is passed as a temporary `std::string`.
template <class F>
void ForEachJsonField(const Metadata& m, F&& f) {
  // The type passed picks the JSON form. Stored strings go as string_view, since a std::string
  // would take the made-text branch of WriteJson and be copied there.
  f("network", String(m.NetWork));
  f("type", String(m.Type));
  f("sourceIP", IPText(m.SrcIP));
  f("destinationIP", IPText(m.DstIP));
  f("sourceGeoIP", m.SrcGeoIP);
  f("destinationGeoIP", m.DstGeoIP);
  f("sourceIPASN", std::string_view(m.SrcIPASN));
  f("destinationIPASN", std::string_view(m.DstIPASN));
  f("sourcePort", PortText(m.SrcPort));
  f("destinationPort", PortText(m.DstPort));
  f("inboundIP", IPText(m.InIP));
  f("inboundPort", PortText(m.InPort));
  f("inboundName", std::string_view(m.InName));
  f("inboundUser", std::string_view(m.InUser));
  f("host", std::string_view(m.Host));
  f("dnsMode", MarshalText(m.DNSMode));
  // The cast gives exactly std::int64_t, the type WriteJson tests for, so uid and dscp become
  // numbers while the ports are strings.
  f("uid", static_cast<std::int64_t>(m.Uid));
  f("process", std::string_view(m.Process));
  f("processPath", std::string_view(m.ProcessPath));
  f("specialProxy", std::string_view(m.SpecialProxy));
  f("specialRules", std::string_view(m.SpecialRules));
  f("remoteDestination", std::string_view(m.RemoteDst));
  f("dscp", static_cast<std::int64_t>(m.DSCP));
  f("sniffHost", std::string_view(m.SniffHost));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Metadata& m) {
  j = nlohmann::ordered_json::object();
  ForEachJsonField(m, [&](const char* key, const auto& value) {
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
      j[key] = ListJson(value);
    } else if constexpr (std::is_same_v<V, std::string_view>) {
      j[key] = std::string(value);
    } else if constexpr (std::is_same_v<V, PortText>) {
      j[key] = std::string(value.View());
    } else {
      j[key] = value;
    }
  });
}

void WriteJson(common::format::JsonWriter& w, const Metadata& m) {
  // The members are gathered and written in one growth of the text, up to
  // each list (written on its own). The texts made for a member (addresses,
  // numbers) are kept here until the members are written. The arrays have
  // room to spare for the fields of `ForEachJsonField`; should one fill,
  // what is gathered is written first (the same text).
  constexpr std::size_t kMembers = 25, kMade = 5, kNumbers = 3, kPorts = 4;
  common::format::JsonMember members[kMembers];
  std::string made[kMade];
  std::optional<common::format::IntText> numbers[kNumbers];
  std::optional<PortText> ports[kPorts];
  std::size_t n = 0, n_made = 0, n_numbers = 0, n_ports = 0;
  // The members refer to texts in made, numbers and ports, so the slots are reused only after
  // Members has written them.
  auto flush = [&] {
    w.Members({members, n});
    n = n_made = n_numbers = n_ports = 0;
  };
  w.BeginObject();
  ForEachJsonField(m, [&](std::string_view key, auto&& value) {
    using V = std::decay_t<decltype(value)>;
    if (n == kMembers || n_made == kMade || n_numbers == kNumbers || n_ports == kPorts) flush();
    if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
      // What was gathered goes out before the list, or the list would overtake the fields ahead of
      // it.
      flush();
      w.PlainKey(key);
      if (!value) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const auto& s : *value) w.String(s);
      w.EndArray();
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
      members[n++] = {key, numbers[n_numbers++].emplace(value).View(), true};
    } else if constexpr (std::is_same_v<V, PortText>) {
      // The view is taken from the copy stored in ports; value itself is gone once the call for
      // this field ends.
      members[n++] = {key, ports[n_ports++].emplace(value).View()};
    } else if constexpr (std::is_same_v<V, std::string>) {
      members[n++] = {key, made[n_made++] = std::move(value)};  // a text made for this member
    } else {
      members[n++] = {key, value};
    }
  });
  // Writes the 18 members after the two lists; the four before them went out at the first list.
  flush();
  w.EndObject();
}

nlohmann::ordered_json ToJson(const Metadata& m) {
  nlohmann::ordered_json j;
  to_json(j, m);
  return j;
}

}  // namespace zentra::constant
