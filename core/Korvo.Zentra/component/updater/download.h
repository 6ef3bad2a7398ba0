#pragma once
// The updaters' one download: a GET through the engine's HTTP helper (routed
// by the rules) with a time-out and a bound on the body. The status is not
// looked at: what the server sends is what the caller checks.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/coro/asio.h"
#include "common/errors/error.h"
#include "component/http/http.h"

namespace zentra::component::updater {

/// The body of `url`; more than `limit` bytes fail with "http: body too large".
Task<Result<std::string>> DownloadForBytes(std::string url, std::size_t limit,
                                           std::chrono::seconds timeout = std::chrono::seconds(90),
                                           std::vector<http::Option> options = {});

}  // namespace zentra::component::updater
