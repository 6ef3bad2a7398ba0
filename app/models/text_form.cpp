/*
 * Joins a record's ready-made field texts into its text form, and folds its ready-made field
 * hashes into one hash.
 */
#include "app/models/text_form.h"

#include "app/models/json_codec.h"

namespace app::models::text {

std::string real(double v) { return codec::realText(v); }

std::string record(const char* name, std::initializer_list<std::string> fields) {
  std::string out = std::string(name) + "(";
  bool first = true;
  for (const std::string& f : fields) {
    out += (first ? "" : ", ") + f;
    first = false;
  }
  return out + ")";
}

std::size_t recordHash(const char* name, std::initializer_list<std::size_t> fields) {
  std::size_t h = std::hash<std::string>{}(name);
  // combine depends on order, so fields must be passed in the same order for equal records.
  for (std::size_t f : fields) h = combine(h, f);
  return h;
}

}  // namespace app::models::text
