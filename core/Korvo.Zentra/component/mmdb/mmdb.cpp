/*
 * Answers country and network-number look-ups from MaxMind DB files. IPInstance and ASNInstance go
 * through Instance, which opens a file on first use and keeps the reader in a mutex-guarded slot
 * shared by later callers. A look-up passes the address bytes to Find, then picks typed values out
 * of the record with EntryAt and Text. A reload only drops the slot's reference, so the next
 * instance call opens the file anew while earlier holders carry on.
 */
#include "component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "common/strings/strings.h"
#include "component/mmdb/slots.h"
#include "constant/path.h"
#include "log/log.h"

namespace zentra::component::mmdb {

namespace {

// The record of an address; none when the database has none or fails.
std::optional<MMDB_entry_s> Find(MMDB_s* db, std::span<const std::uint8_t> ip) {
  // The byte count picks the address family. Any other length, such as an empty span, ends without
  // a look-up.
  sockaddr_storage ss{};
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.data(), 4);
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  } else {
    return std::nullopt;
  }
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
  // The call can succeed without finding a record, so both results are checked. The returned entry
  // refers to `db` and is usable only while that stays open.
  if (mmdb_error != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
  return r.entry;
}

// The value under a path of map keys (or array indexes); none when absent.
std::optional<MMDB_entry_data_s> EntryAt(MMDB_entry_s entry, std::initializer_list<const char*> path) {
  // The library wants a list ended by a null pointer. An empty path therefore becomes just that
  // null and yields the record's root value.
  std::vector<const char*> p(path);
  p.push_back(nullptr);
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, p.data()) != MMDB_SUCCESS || !data.has_data) return std::nullopt;
  return data;
}

std::optional<std::string> Text(const std::optional<MMDB_entry_data_s>& d) {
  if (!d || d->type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // Texts in the file carry no terminating zero, so the length has to come from data_size. The
  // copy does not depend on the mapping.
  return std::string(d->utf8_string, d->data_size);
}

// One slot type serves both readers by holding a pointer to void; the shared pointer still
// destroys the real type. The cast back in Instance is unchecked, so a slot must be used with one
// reader type only: g_ip with IPReader, g_asn with ASNReader.
struct Opened {
  std::mutex mu;
  std::shared_ptr<const void> reader;
};
Opened g_ip, g_asn;

// The open database of `slot`, opening the file the path service names.
template <class T>
Result<std::shared_ptr<const T>> Instance(Opened& slot, std::string (constant::Path::*where)() const,
                                          std::string_view what) {
  // Held while the file is opened, so of two simultaneous first callers one opens it and the other
  // waits and gets the same reader.
  std::lock_guard lock(slot.mu);
  if (slot.reader) return std::static_pointer_cast<const T>(slot.reader);
  const std::string path = (constant::GetPath().*where)();
  log::Infoln("Load {} file: {}", what, path);
  auto opened = Reader::Open(path);
  if (!opened) {
    // Not kept: the next call tries again, once the file has been mended.
    log::Errorln("Can't load {}: {}", what, opened.error().Text());
    return Fail(opened.error());
  }
  auto reader = std::make_shared<const T>(std::move(*opened));
  slot.reader = reader;
  return reader;
}

}  // namespace

Result<ReaderPtr> Reader::Open(const std::string& path) {
  auto db = std::make_unique<MMDB_s>();
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, db.get());
  if (status != MMDB_SUCCESS) {
    std::string why = MMDB_strerror(status);
    if ((status == MMDB_IO_ERROR || status == MMDB_FILE_OPEN_ERROR) && errno != 0) why += ": " + std::string(std::strerror(errno));
    return Fail(Errorf("open {}: {}", path, why));
  }
  // The database moves into the Reader only after a successful open, so the destructor closes only
  // what MMDB_open has set up.
  std::shared_ptr<Reader> r(new Reader());
  r->type_ = db->metadata.database_type ? db->metadata.database_type : "";
  r->db_ = std::move(db);
  return ReaderPtr(std::move(r));
}

Reader::~Reader() {
  if (db_) MMDB_close(db_.get());
}

IPReader::IPReader(ReaderPtr reader) : reader_(std::move(reader)) {
  const auto& type = reader_->DatabaseType();
  // The type text must match exactly: "GeoLite2-Country", for one, matches neither name and gets
  // the MaxMind layout.
  kind_ = type == "sing-geoip" ? Layout::SingGeoIP : type == "Zentra-geoip0" ? Layout::ZentraGeoIP0 : Layout::MaxMind;
}

std::vector<std::string> IPReader::LookupCode(std::span<const std::uint8_t> ip) const {
  auto entry = Find(reader_->Raw(), ip);
  if (!entry) return {};
  switch (kind_) {
    case Layout::MaxMind: {
      auto code = Text(EntryAt(*entry, {"country", "iso_code"}));
      if (!code || code->empty()) return {};
      return {common::strings::Lower(*code)};
    }
    case Layout::SingGeoIP: {
      auto code = Text(EntryAt(*entry, {}));
      if (!code || code->empty()) return {};
      return {*code};
    }
    case Layout::ZentraGeoIP0: {
      // The record is either one text or an array of texts: "us" gives {us}, and {"cn", 7, "HK"}
      // gives {cn, HK} in stored order.
      auto root = EntryAt(*entry, {});
      if (!root) return {};
      if (auto code = Text(root)) return {*code};
      if (root->type != MMDB_DATA_TYPE_ARRAY) return {};
      std::vector<std::string> out;
      for (std::uint32_t i = 0; i < root->data_size; ++i) {
        // Array positions are passed as decimal text in the path. The string is named so that its
        // characters outlive the EntryAt call.
        const std::string index = std::to_string(i);
        // Elements that are not texts are no codes; the others still count.
        if (auto code = Text(EntryAt(*entry, {index.c_str()}))) out.push_back(std::move(*code));
      }
      return out;
    }
  }
  return {};
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const std::uint8_t> ip) const {
  const auto& type = reader_->DatabaseType();
  const bool geolite = type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)";
  if (!geolite && type != "ipinfo generic_asn_free.mmdb") {
    log::Warnln("Unsupported ASN type: {}", type);
    return {};
  }
  auto entry = Find(reader_->Raw(), ip);
  // An address without a record answers "0" and an empty name here, but two empty texts in the
  // other format below.
  if (geolite) {
    std::uint32_t number = 0;
    std::string org;
    if (entry) {
      auto n = EntryAt(*entry, {"autonomous_system_number"});
      // The number may be stored in either width; any other type leaves it at 0.
      if (n && n->type == MMDB_DATA_TYPE_UINT32) number = n->uint32;
      if (n && n->type == MMDB_DATA_TYPE_UINT16) number = n->uint16;
      org = Text(EntryAt(*entry, {"autonomous_system_organization"})).value_or("");
    }
    return {std::to_string(number), std::move(org)};
  }
  if (!entry) return {};
  std::string asn = Text(EntryAt(*entry, {"asn"})).value_or("");
  std::string name = Text(EntryAt(*entry, {"name"})).value_or("");
  // Drops the two leading letters, so "AS64500" becomes "64500". The length test comes first
  // because substr(2) throws on a shorter text.
  return {asn.size() < 2 ? "" : asn.substr(2), std::move(name)};
}

Result<IPReaderPtr> IPInstance() { return Instance<IPReader>(g_ip, &constant::Path::MMDB, "MMDB"); }

Result<ASNReaderPtr> ASNInstance() { return Instance<ASNReader>(g_asn, &constant::Path::ASN, "ASN"); }

void ReloadIP() {
  // The same mutex as in Instance, so a reload waits for an opening in progress and then drops its
  // result.
  std::lock_guard lock(g_ip.mu);
  g_ip.reader.reset();
}

void ReloadASN() {
  std::lock_guard lock(g_asn.mu);
  g_asn.reader.reset();
}

// Opens a separate reader and closes it at once, leaving the shared slots as they were.
bool Verify(const std::string& path) { return Reader::Open(path).has_value(); }

// The span owns nothing, so the address must be kept alive while it is in use.
std::span<const std::uint8_t> Bytes(const common::netip::Addr& ip) { return {ip.data(), ip.size()}; }

void Install() {
  slots::Open.Fill([]() -> Result<void> {
    auto r = IPInstance();
    if (!r) return Fail(r.error());
    return {};
  });
  slots::LookupCode.Fill([](const std::string& text) -> std::optional<std::vector<std::string>> {
    auto reader = IPInstance();
    // No value means the database could not be opened; an empty list means it is open but has no
    // code for this text.
    if (!reader) return std::nullopt;
    auto ip = common::netip::ParseAddr(text);
    // Text that is no address is looked up as an empty one and finds nothing.
    if (!ip) return std::vector<std::string>{};
    return (*reader)->LookupCode(Bytes(*ip));
  });
}

}  // namespace zentra::component::mmdb
