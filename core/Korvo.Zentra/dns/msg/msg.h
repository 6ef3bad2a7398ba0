#pragma once
// The engine's DNS message model and wire codec (RFC 1035 with EDNS0, RFC
// 6891; client subnet, RFC 7871; SVCB and HTTPS records, RFC 9460).
//
// Names are kept in presentation form: labels joined by ".", absolute names
// ending in ".", and a label byte that is ".", "\" or not printable written as
// "\." , "\\" or "\DDD". Record data the engine reads (A, AAAA, CNAME, NS, PTR,
// MX, SOA, TXT, SVCB, HTTPS, OPT) is decoded; any other type keeps its data
// bytes as they came.
//
// `Unpack` reads outside input: every count and length is checked against the
// bytes that remain before anything is allocated, compression pointers must
// point backwards, and a name is bounded in hops and length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"

namespace zentra::dns::msg {

using Bytes = std::vector<std::uint8_t>;

// Record types.
inline constexpr std::uint16_t TypeNone = 0;
inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypeNS = 2;
inline constexpr std::uint16_t TypeCNAME = 5;
inline constexpr std::uint16_t TypeSOA = 6;
inline constexpr std::uint16_t TypePTR = 12;
inline constexpr std::uint16_t TypeMX = 15;
inline constexpr std::uint16_t TypeTXT = 16;
inline constexpr std::uint16_t TypeAAAA = 28;
inline constexpr std::uint16_t TypeSRV = 33;
inline constexpr std::uint16_t TypeOPT = 41;
inline constexpr std::uint16_t TypeSVCB = 64;
inline constexpr std::uint16_t TypeHTTPS = 65;
inline constexpr std::uint16_t TypeANY = 255;

inline constexpr std::uint16_t ClassINET = 1;

// Response codes.
inline constexpr std::uint16_t RcodeSuccess = 0;
inline constexpr std::uint16_t RcodeFormatError = 1;
inline constexpr std::uint16_t RcodeServerFailure = 2;
inline constexpr std::uint16_t RcodeNameError = 3;
inline constexpr std::uint16_t RcodeNotImplemented = 4;
inline constexpr std::uint16_t RcodeRefused = 5;

inline constexpr std::uint8_t OpcodeQuery = 0;

/// The EDNS0 option code of the client subnet (RFC 7871).
inline constexpr std::uint16_t EDNS0Subnet = 8;
/// The SVCB parameter key of the ECH configuration list.
inline constexpr std::uint16_t SVCBKeyECH = 5;

/// The largest message the codec builds or reads.
inline constexpr std::size_t kMaxMsgSize = 65535;
/// The smallest UDP payload every resolver takes (RFC 1035).
inline constexpr std::size_t kMinMsgSize = 512;

/// The message's id does not match the query's.
inline const Error ErrId{"dns: id mismatch"};
/// The wire bytes end before the message does.
inline const Error ErrShortBuffer{"dns: buffer size too small"};

/// "A", "AAAA", ...; "TYPE<n>" for types without a mnemonic.
std::string TypeToString(std::uint16_t type);
/// "IN", "CH", ...; "CLASS<n>" otherwise.
std::string ClassToString(std::uint16_t cls);
/// "NOERROR", "SERVFAIL", ...; the number as text otherwise.
std::string RcodeToString(std::uint16_t rcode);

struct Question {
  std::string Name;
  std::uint16_t Qtype = TypeNone;
  std::uint16_t Qclass = ClassINET;
  /// ";name\tclass\ttype", the form that keys caches and single flight.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

// ---- Record data.

struct AData {
  common::netip::Addr A;
  friend bool operator==(const AData&, const AData&) = default;
};
struct AAAAData {
  common::netip::Addr AAAA;
  friend bool operator==(const AAAAData&, const AAAAData&) = default;
};
/// One name: CNAME, NS, PTR and the other RFC 1035 single-name types.
struct NameData {
  std::string Target;
  friend bool operator==(const NameData&, const NameData&) = default;
};
struct MXData {
  std::uint16_t Preference = 0;
  std::string Mx;
  friend bool operator==(const MXData&, const MXData&) = default;
};
struct SOAData {
  std::string Ns, Mbox;
  std::uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, Minttl = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};
struct TXTData {
  std::vector<std::string> Txt;
  friend bool operator==(const TXTData&, const TXTData&) = default;
};
struct SVCBParam {
  std::uint16_t Key = 0;
  Bytes Value;
  friend bool operator==(const SVCBParam&, const SVCBParam&) = default;
};
/// SVCB and HTTPS.
struct SVCBData {
  std::uint16_t Priority = 0;
  std::string Target;
  std::vector<SVCBParam> Params;
  friend bool operator==(const SVCBData&, const SVCBData&) = default;
};
struct EDNS0Option {
  std::uint16_t Code = 0;
  Bytes Data;
  friend bool operator==(const EDNS0Option&, const EDNS0Option&) = default;
};
/// The OPT pseudo-record's options; its UDP size is the record's class and
/// its extended code and flags its TTL.
struct OPTData {
  std::vector<EDNS0Option> Options;
  friend bool operator==(const OPTData&, const OPTData&) = default;
};
/// Data of a type the codec does not decode, as it came.
struct RawData {
  Bytes Data;
  friend bool operator==(const RawData&, const RawData&) = default;
};

using RData = std::variant<RawData, AData, AAAAData, NameData, MXData, SOAData, TXTData, SVCBData, OPTData>;

struct RR {
  std::string Name;
  std::uint16_t Type = TypeNone;
  std::uint16_t Class = ClassINET;
  std::uint32_t Ttl = 0;
  RData Data;

  template <class T>
  const T* As() const {
    return std::get_if<T>(&Data);
  }
  template <class T>
  T* As() {
    return std::get_if<T>(&Data);
  }
  friend bool operator==(const RR&, const RR&) = default;
};

struct Header {
  std::uint16_t Id = 0;
  bool Response = false;
  std::uint8_t Opcode = OpcodeQuery;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool Zero = false;
  bool AuthenticatedData = false;
  bool CheckingDisabled = false;
  /// 12 bits: the low four in the header, the rest in the OPT record.
  std::uint16_t Rcode = RcodeSuccess;
  friend bool operator==(const Header&, const Header&) = default;
};

/// A DNS message; a plain value, so copying it copies everything.
struct Msg {
  Header Hdr;
  /// Pack compresses names.
  bool Compress = false;
  std::vector<msg::Question> Question;
  std::vector<RR> Answer;
  std::vector<RR> Ns;
  std::vector<RR> Extra;

  /// Makes this a recursive query for `name` (made absolute) of `type`, class
  /// IN, with a random id.
  Msg& SetQuestion(std::string_view name, std::uint16_t type);
  /// Makes this the reply header of `request`: its id, opcode, the response
  /// flag, and (for a query) its recursion-desired and checking-disabled
  /// flags; its first question, when it has one.
  Msg& SetReply(const Msg& request);
  /// `SetReply` with the response code `rcode`.
  Msg& SetRcode(const Msg& request, std::uint16_t rcode);

  /// The first OPT record of the additional section, or null.
  RR* IsEdns0();
  const RR* IsEdns0() const;
  /// The text of the whole message, for logs.
  std::string String() const;
  friend bool operator==(const Msg&, const Msg&) = default;
};

/// A random message id.
std::uint16_t Id();

/// Whether `name` ends with an unescaped ".".
bool IsFqdn(std::string_view name);
/// `name` with a final "." added unless it has one.
std::string Fqdn(std::string_view name);
/// `name` without its final dots.
std::string_view TrimDot(std::string_view name);

/// The wire form of `m`. Fails for a name that is no valid name, or a message
/// larger than `kMaxMsgSize`.
Result<Bytes> Pack(const Msg& m);
/// The wire form of `m`, at most `limit` bytes: records that do not fit are
/// left out (an OPT record's room is kept first), and the truncated flag is
/// set when any was.
Result<Bytes> PackTruncated(const Msg& m, std::size_t limit);

/// The message in `wire`. Bytes after the last record are ignored.
Result<Msg> Unpack(std::span<const std::uint8_t> wire);
inline Result<Msg> Unpack(std::span<const std::byte> wire) {
  return Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
}

// ---- EDNS0 helpers.

/// The UDP payload size an OPT record advertises.
inline std::uint16_t UDPSize(const RR& opt) { return opt.Class; }

/// A client-subnet option's content.
struct Subnet {
  std::uint16_t Family = 0;  ///< 1 IPv4, 2 IPv6
  std::uint8_t SourceNetmask = 0;
  std::uint8_t SourceScope = 0;
  common::netip::Addr Address;
  friend bool operator==(const Subnet&, const Subnet&) = default;
};
/// The option's wire data: the address masked to the source length and cut
/// to the bytes it needs.
Bytes EncodeSubnet(const Subnet& s);
/// Reads an option's data; a family or length that does not fit fails.
Result<Subnet> DecodeSubnet(std::span<const std::uint8_t> data);

/// A new OPT record (owner ".", every other field zero).
RR NewOPT();

}  // namespace zentra::dns::msg
