/*
 * Fetches a URL with GET and returns its body in memory, with a time-out on the request and a byte
 * limit on the body.
 */
#include "component/updater/download.h"

#include "context/context.h"

namespace zentra::component::updater {

Task<Result<std::string>> DownloadForBytes(std::string url, std::size_t limit, std::chrono::seconds timeout,
                                           std::vector<http::Option> options) {
  auto executor = co_await asio::this_coro::executor;
  auto [ctx, cancel] = context::WithTimeout(executor, context::Context::Background(), timeout);
  auto resp = co_await http::HttpRequest(ctx, url, "GET", nullptr, std::nullopt, std::move(options));
  if (!resp) {
    cancel();
    co_return Fail(resp.error());
  }
  auto body = co_await (*resp)->ReadBody(limit);
  // The context is kept until the body is read, since the request was started with it.
  cancel();
  co_return body;
}

}  // namespace zentra::component::updater
