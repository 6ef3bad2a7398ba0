#pragma once
// The country and ASN databases in the MaxMind DB format, each opened on
// first use and kept open until reloaded. A database that cannot be opened
// is an error for that call (logged, and tried again on the next one); the
// engine keeps running and its look-ups answer empty.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/addr.h"

struct MMDB_s;

namespace zentra::component::mmdb {

/// An open database file (memory-mapped); closed with the last reference.
class Reader {
 public:
  static Result<std::shared_ptr<const Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const std::string& DatabaseType() const { return type_; }
  MMDB_s* Raw() const { return db_.get(); }

 private:
  Reader() = default;
  std::unique_ptr<MMDB_s> db_;
  std::string type_;
};
using ReaderPtr = std::shared_ptr<const Reader>;

/// How a country database stores its codes.
enum class Layout { MaxMind = 0, SingGeoIP = 1, ZentraGeoIP0 = 2 };

class IPReader {
 public:
  explicit IPReader(ReaderPtr reader);
  Layout Kind() const { return kind_; }
  /// The country codes of an address given as 4 or 16 bytes: lower case for
  /// the MaxMind layout, as stored for the others; empty when unknown.
  std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip) const;

 private:
  ReaderPtr reader_;
  Layout kind_;
};

class ASNReader {
 public:
  explicit ASNReader(ReaderPtr reader) : reader_(std::move(reader)) {}
  /// The network number as decimal text and the organisation.
  std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip) const;

 private:
  ReaderPtr reader_;
};

using IPReaderPtr = std::shared_ptr<const IPReader>;
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

/// The country database at the path service's MMDB path.
Result<IPReaderPtr> IPInstance();
/// The ASN database at the path service's ASN path.
Result<ASNReaderPtr> ASNInstance();
/// The next instance call opens the file again. Readers handed out stay
/// usable until their holders let go.
void ReloadIP();
void ReloadASN();

/// Whether the file opens as a MaxMind DB.
bool Verify(const std::string& path);

/// The address as the look-ups take it: 4 bytes for IPv4, 16 for IPv6.
std::span<const std::uint8_t> Bytes(const common::netip::Addr& ip);

/// Fills the host's slots with the country database.
void Install();

}  // namespace zentra::component::mmdb
