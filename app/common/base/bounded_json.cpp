/*
 * Parses JSON with a limit on nesting, for both the sorted and the ordered value type. Text is
 * first made valid UTF-8, then fed to a SAX handler that builds the tree and counts open levels; a
 * refused level or a syntax error ends the parse, and the caller gets a discarded value plus a
 * message.
 */
#include "app/common/base/bounded_json.h"

#include <nlohmann/json.hpp>

#include "app/common/base/utf8.h"

namespace app::common {
namespace {

/// The library's own tree builder, refusing to open a level past the bound.
template <class Json>
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The false turns off the base's exceptions, so failures come back as return values.
  BoundedSax(Json& root, std::size_t bound) : Base(root, false), bound_(bound) {}

  // These hide the base's methods of the same name rather than override them; it works because
  // sax_parse is a template that calls the handler by its own type.
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() { --depth_; return Base::end_object(); }
  bool end_array() { --depth_; return Base::end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    error_ = e.what();
    (void)position, (void)token;
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // With a bound of 1, the second bracket of [[1]] makes the depth 2 and stops the parse before
    // the base adds that level.
    if (++depth_ <= bound_) return true;
    tooDeep_ = true;
    error_ = "JSON nested deeper than " + std::to_string(bound_) + " levels";
    return false;
  }

  std::size_t bound_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
  std::string error_;
};

template <class Json>
Json parse(std::string_view text, std::string* error, std::size_t bound) {
  // Ill-formed UTF-8 inside a text would fail the whole document; it reads
  // with U+FFFD in its place, so every text of the value is well-formed.
  std::string repaired;
  // The view is pointed at the repaired copy, which therefore has to live until the parse ends.
  if (!isValidUtf8(text)) {
    repaired = validUtf8(text);
    text = repaired;
  }
  Json result;
  BoundedSax<Json> sax(result, bound);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
  if (ok && !result.is_discarded()) return result;
  // Written only on failure; a successful parse leaves the caller's string as it was.
  if (error != nullptr) *error = sax.error().empty() ? "not JSON" : sax.error();
  return Json(nlohmann::detail::value_t::discarded);
}

}  // namespace

nlohmann::json parseJson(std::string_view text, std::string* error, std::size_t depthBound) {
  return parse<nlohmann::json>(text, error, depthBound);
}

nlohmann::ordered_json parseOrderedJson(std::string_view text, std::string* error, std::size_t depthBound) {
  return parse<nlohmann::ordered_json>(text, error, depthBound);
}

}  // namespace app::common
