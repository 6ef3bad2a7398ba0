/*
 * Test code describes entries as plain tables, SiteList and IPList turn them into protobuf lists,
 * and the serialized bytes go to disk through TempHome. While a TempHome lives, the engine's
 * global home points at its directory, so loaders find the files by bare name. Values that overlap
 * must end in reverse order, as each one restores the home it found.
 */
#pragma once
// Small geodata files for tests: lists built from tables, written into a
// fresh home directory.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/netip/addr.h"
#include "component/geodata/router/records.h"
#include "constant/path.h"

namespace zentra::component::geodata::testing {

struct SiteEntry {
  std::string code;
  std::vector<std::pair<router::Domain::Type, std::string>> domains;
  // Matched to the domains by index; the default lets a table leave it out.
  std::vector<std::vector<std::string>> attrs = {};  // per domain, optional
};

inline router::GeoSiteList SiteList(const std::vector<SiteEntry>& entries) {
  router::GeoSiteList list;
  for (const auto& e : entries) {
    auto* site = list.add_entry();
    site->set_country_code(e.code);
    for (std::size_t i = 0; i < e.domains.size(); ++i) {
      auto* d = site->add_domain();
      d->set_type(e.domains[i].first);
      d->set_value(e.domains[i].second);
      // The attribute table may be shorter than the domains: with one row and three domains, just
      // the first domain gets attributes.
      if (i < e.attrs.size())
        for (const auto& a : e.attrs[i]) {
          auto* at = d->add_attribute();
          at->set_key(a);
          at->set_bool_value(true);
        }
    }
  }
  return list;
}

struct IPEntry {
  std::string code;
  std::vector<std::string> prefixes;  // slash notation
};

inline router::GeoIPList IPList(const std::vector<IPEntry>& entries) {
  router::GeoIPList list;
  for (const auto& e : entries) {
    auto* geo = list.add_entry();
    geo->set_country_code(e.code);
    for (const auto& text : e.prefixes) {
      // The result is used unchecked, so the text must be a valid prefix.
      auto p = common::netip::ParsePrefix(text);
      auto* c = geo->add_cidr();
      c->set_ip(std::string(reinterpret_cast<const char*>(p->Addr().data()), p->Addr().size()));
      c->set_prefix(static_cast<std::uint32_t>(p->Bits()));
    }
  }
  return list;
}

/// Bytes as hexadecimal text, as the test web server's /hex/ paths take them.
inline std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps both indexes within 0 to 15; 0xab gives "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

/// A fresh directory made the engine's home for the life of the value.
class TempHome {
 public:
  TempHome() {
    // Kept in a named string because mkdtemp overwrites the X characters in place and needs a
    // writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "geodata-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The old home must be read before it is replaced, as the destructor puts it back.
    old_ = constant::GetPath().HomeDir();
    constant::GetPath().SetHomeDir(dir_);
  }
  ~TempHome() {
    constant::GetPath().SetHomeDir(old_);
    std::error_code ec;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the same directory and restore the home a second time.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes can be read right
    // afterwards. An existing file is replaced, and binary mode keeps the bytes unchanged.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

 private:
  std::string dir_;
  std::string old_;
};

}  // namespace zentra::component::geodata::testing
