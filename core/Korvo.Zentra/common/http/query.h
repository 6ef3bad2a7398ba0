#pragma once
// The path-and-query part of a URL on its own (a request target such as
// "/ws?ed=2048"), and query texts as key-value lists.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace zentra::common::http {

/// A relative reference: its path and query as written.
struct PathRef {
  std::string path;
  std::string query;  // without the '?'
  bool has_query = false;
};

/// Parses a relative or absolute reference and keeps its path and query.
Result<PathRef> ParsePathRef(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;

/// The decoded pairs of a query ("a=1&b=x%20y"), in order; '+' is a space.
QueryValues ParseQuery(std::string_view query);

/// The pairs encoded with keys sorted (a stable sort, so equal keys keep their
/// order), each key and value query-escaped (a space as '+').
std::string EncodeQuery(QueryValues values);

/// One path segment percent-encoded: every byte but the unreserved ones and
/// "$&+:=@" (a blank is "%20", a slash "%2F").
std::string PathEscape(std::string_view segment);

}  // namespace zentra::common::http
