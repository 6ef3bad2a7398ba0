#pragma once
// Test helper: a gzip file with a name in its header, as release packages
// are made.

#include <zlib.h>

#include <string>

namespace zentra::component::updater::testing {

inline std::string Gzip(const std::string& data, const std::string& name) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  std::string stored = name;
  h.name = reinterpret_cast<Bytef*>(stored.data());
  deflateSetHeader(&z, &h);
  std::string out(deflateBound(&z, data.size()) + name.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace zentra::component::updater::testing
