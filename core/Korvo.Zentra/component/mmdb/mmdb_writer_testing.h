#pragma once
// The database writer with the fixed metadata tests use; networks are given
// in slash notation and must parse.

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "component/mmdb/writer.h"

namespace zentra::component::mmdb::testing {

using mmdb::Array;
using mmdb::Map;
using mmdb::Value;

class Writer {
 public:
  explicit Writer(std::string database_type) : type_(std::move(database_type)) {}

  /// Stores `value` for a network in slash notation.
  void Insert(const std::string& prefix, Value value) { entries_.emplace_back(prefix, std::move(value)); }

  std::string Bytes() const {
    mmdb::Writer w({type_, "test database", 1700000000});
    for (const auto& [prefix, value] : entries_) (void)w.Insert(prefix, value);
    return *w.Bytes();
  }

  void WriteTo(const std::string& path) const { std::ofstream(path, std::ios::binary) << Bytes(); }

 private:
  std::string type_;
  std::vector<std::pair<std::string, Value>> entries_;
};

}  // namespace zentra::component::mmdb::testing
