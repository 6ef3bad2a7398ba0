// HTTP request and response heads as the HTTP inbound and the client read
// them: the end of the head, the head itself and the body framing.
#include "common/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = zentra::common::http;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto end = http::HeadEnd(text);
  const std::string_view head = end ? text.substr(0, *end) : text;
  if (auto req = http::ParseRequestHead(head)) (void)http::RequestFraming(req->headers);
  if (auto resp = http::ParseResponseHead(head)) (void)http::ResponseFraming(resp->headers, "GET", resp->code);
  return 0;
}
