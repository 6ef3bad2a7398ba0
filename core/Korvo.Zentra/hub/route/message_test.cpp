/*
 * Checks the reply head byte for byte and the method and keep-alive decision of parsed requests.
 * Both tests walk a table of cases, and each failure names its case. The reply cases vary version,
 * status, connection choice and body, while the request cases go through the real head parser.
 */
#include "hub/route/message.h"

#include <gtest/gtest.h>

namespace zentra::hub::route::http {
namespace {

// The reply head as the REST clients have always read it.
TEST(Message, ReplyHeads) {
  struct Case {
    std::string name;
    unsigned version;
    status code;
    bool keep;
    std::string body, head;
  } cases[] = {
      {"1.1 keep-alive", 11, status::ok, true, "{}\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n"},
      {"1.1 close", 11, status::not_found, false, "x",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 1\r\n\r\n"},
      {"1.0 keep-alive", 10, status::payload_too_large, true, "",
       "HTTP/1.0 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"no content", 11, status::no_content, true, "", "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Response r;
    r.version(c.version);
    r.result(c.code);
    r.set(field::content_length, "99");  // replaced, or dropped for 204
    r.set(field::content_type, "text/plain");
    r.set(field::content_type, "application/json");
    r.body() = c.body;
    // Called before prepare_payload(), which is why the expected heads list Connection ahead of
    // Content-Length.
    r.keep_alive(c.keep);
    r.prepare_payload();
    EXPECT_EQ(r.Head(), c.head) << c.name;
  }
}

// The second case shows that tokens are found inside a comma list in any letter case; the last
// shows that an unknown method still parses and keeps its connection.
TEST(Message, RequestKeepAliveAndMethod) {
  struct Case {
    std::string head;
    verb method;
    bool keep;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", verb::get, true},
      {"DELETE / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", verb::delete_, false},
      {"PATCH / HTTP/1.0\r\n\r\n", verb::patch, false},
      {"BREW / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", verb::unknown, true},
  };
  for (const auto& c : cases) {
    auto head = common::http::ParseRequestHead(c.head);
    // Stops the test here on a parse failure, before the result is dereferenced below.
    ASSERT_TRUE(head) << c.head;
    const Request r(std::move(*head), "");
    EXPECT_EQ(r.method(), c.method) << c.head;
    EXPECT_EQ(r.keep_alive(), c.keep) << c.head;
  }
}

}  // namespace
}  // namespace zentra::hub::route::http
