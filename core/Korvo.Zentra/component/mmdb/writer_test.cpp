/*
 * Checks the writer by opening its output with libmaxminddb itself, so the reader is independent
 * of the code under test. Each test inserts networks, passes the bytes to Db, which puts them in a
 * temporary file, and compares what the library finds. The cases cover the record sizes, nested
 * networks, shared values and the size limits of the encoding.
 */
#include "component/mmdb/writer.h"

#include <maxminddb.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zentra::component::mmdb {
namespace {

// What libmaxminddb reads at "country"/"iso_code" for an address, "-" for
// no entry, "?" for an entry without that value.
class Db {
 public:
  // MMDB_open takes a path, hence the file. The status is kept for the tests to check, and Code
  // may be called only when it is MMDB_SUCCESS.
  explicit Db(const std::string& bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "writer-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ + "/t.mmdb", std::ios::binary) << bytes;
    status_ = MMDB_open((dir_ + "/t.mmdb").c_str(), MMDB_MODE_MMAP, &db_);
  }
  ~Db() {
    if (status_ == MMDB_SUCCESS) MMDB_close(&db_);
    std::filesystem::remove_all(dir_);
  }
  int Status() const { return status_; }
  const MMDB_metadata_s& Meta() const { return db_.metadata; }
  std::string Code(const char* ip) {
    int gai = 0, err = 0;
    auto r = MMDB_lookup_string(&db_, ip, &gai, &err);
    // `gai` reports an address text that does not parse, `err` a failure in the database.
    if (gai != 0 || err != MMDB_SUCCESS || !r.found_entry) return "-";
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&r.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS || !data.has_data ||
        data.type != MMDB_DATA_TYPE_UTF8_STRING)
      return "?";
    return std::string(data.utf8_string, data.data_size);
  }

 private:
  std::string dir_;
  MMDB_s db_{};
  int status_ = -1;
};

Value CountryValue(const char* code) { return Map{{"country", Map{{"iso_code", code}}}}; }

TEST(Writer, EveryRecordSizeReadsBack) {
  // 0 leaves the choice to the writer, which takes 24 for a file this small.
  for (int size : {0, 24, 28, 32}) {
    SCOPED_TRACE(size);
    mmdb::Writer w({"Test-Country", "test", 1700000000, size});
    ASSERT_TRUE(w.Insert("1.2.0.0/16", CountryValue("AA")));
    ASSERT_TRUE(w.Insert("1.2.3.0/24", CountryValue("BB")));  // inside the first: wins there only
    ASSERT_TRUE(w.Insert("2001:db8::/32", CountryValue("CC")));
    ASSERT_TRUE(w.Insert("9.0.0.0/8", Map{{"city", "x"}}));
    // A prefix that does not parse is refused before the tree is touched, so the look-ups below
    // are unaffected.
    EXPECT_FALSE(w.Insert("1.2.3.0/33", CountryValue("DD")));
    auto bytes = w.Bytes();
    ASSERT_TRUE(bytes);
    Db db(*bytes);
    ASSERT_EQ(db.Status(), MMDB_SUCCESS);
    EXPECT_EQ(db.Meta().record_size, size == 0 ? 24 : size);
    EXPECT_EQ(db.Meta().node_count, w.NodeCount());
    EXPECT_STREQ(db.Meta().database_type, "Test-Country");
    EXPECT_EQ(db.Meta().build_epoch, 1700000000u);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"1.2.0.1", "AA"},       {"1.2.255.255", "AA"}, {"1.2.3.4", "BB"},     {"1.3.0.0", "-"},
        {"::ffff:1.2.3.4", "BB"}, {"::1.2.0.9", "AA"},   {"2001:db8::1", "CC"}, {"2001:db9::1", "-"},
        {"9.9.9.9", "?"}};
    for (const auto& [ip, want] : cases) EXPECT_EQ(db.Code(ip), want) << ip;
  }
}

TEST(Writer, EqualValuesAreStoredOnce) {
  mmdb::Writer one({"T", "t", 0});
  mmdb::Writer many({"T", "t", 0});
  ASSERT_TRUE(one.Insert("10.0.0.0/8", CountryValue("AA")));
  ASSERT_TRUE(many.Insert("10.0.0.0/8", CountryValue("AA")));
  // The first /9 splits the /8 leaf into a new node and the second fills that node's other half,
  // so the tree goes from 119 to 120 nodes.
  for (const char* net : {"10.0.0.0/9", "10.128.0.0/9"}) ASSERT_TRUE(many.Insert(net, CountryValue("AA")));
  // Two more nodes of six bytes each, no more data.
  EXPECT_EQ(many.Bytes()->size(), one.Bytes()->size() + 6 * (many.NodeCount() - one.NodeCount()));
}

TEST(Writer, LongTextsAndLargeMapsEncode) {
  // Sizes past each short form of the control byte.
  for (std::size_t n : {28u, 29u, 284u, 285u, 65820u, 65821u, 70000u}) {
    SCOPED_TRACE(n);
    mmdb::Writer w({"T", "t", 0});
    const std::string code(n, 'x');
    ASSERT_TRUE(w.Insert("10.0.0.0/8", CountryValue(code.c_str())));
    // The constructor writes the bytes to disk, so the temporary result need not outlive this
    // line.
    Db db(*w.Bytes());
    EXPECT_EQ(db.Status(), MMDB_SUCCESS);
    if (db.Status() == MMDB_SUCCESS) {
      EXPECT_EQ(db.Code("10.1.1.1"), code);
    }
  }
}

}  // namespace
}  // namespace zentra::component::mmdb
