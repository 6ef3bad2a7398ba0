/*
 * Hashes text with one seed that the first call draws and later calls share.
 */
#include "common/utils/map_hash.h"

#include "common/maphash/maphash.h"

namespace zentra::common::utils {

std::uint64_t MapHash(std::string_view text) {
  static const std::uint64_t seed = maphash::MakeSeed();
  return maphash::Comparable(seed, text);
}

}  // namespace zentra::common::utils
