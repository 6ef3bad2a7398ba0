/*
 * Runs connection contexts over real loopback socket pairs, with each test body a coroutine driven
 * to its end by RunTask. The tests cover identifiers, sharing of the metadata record, peeking
 * before reading, and the record supplied when the caller has none.
 */
#include "context/conn_context.h"

#include <gtest/gtest.h>

#include "common/net/socket/loopback.h"

namespace zentra::context {
namespace {

using common::net::socket::LoopbackPair;
using common::net::socket::RunTask;

TEST(ConnContext, WrapsPeekablyWithFreshIds) {
  RunTask([](auto) -> Task<void> {
    auto pair1 = co_await LoopbackPair();
    auto pair2 = co_await LoopbackPair();
    EXPECT_TRUE(pair1 && pair2);
    // The expectation above only records a failure and carries on, so this exit keeps the empty
    // results from being dereferenced.
    if (!pair1 || !pair2) co_return;
    auto md = std::make_shared<constant::Metadata>();
    md->Host = "example.org";
    auto a = NewConnContext(std::move(pair1->second), md);
    auto b = NewConnContext(std::move(pair2->second), md);
    // Both contexts share one metadata record, yet their identifiers differ.
    EXPECT_NE(a->ID(), b->ID());
    EXPECT_EQ(a->ID().version(), boost::uuids::uuid::version_random_number_based);
    // Compares addresses: the context refers to the caller's record and does not copy it.
    EXPECT_EQ(&a->Metadata(), md.get());
    EXPECT_EQ(a->SharedMetadata(), md);

    // A sniffer's peek leaves the bytes for the relay's read.
    const std::string hello = "hello";
    auto sent = co_await pair1->first->Write(std::as_bytes(std::span(hello)));
    EXPECT_TRUE(sent.has_value());
    // Asks for exactly the five bytes sent; the read below must then return the same five.
    auto peeked = co_await a->Conn().Peek(hello.size());
    EXPECT_EQ(peeked.bytes.size(), hello.size());
    std::array<std::byte, 16> buf{};
    auto n = co_await a->Conn().Read(buf);
    // A failed read counts as 0 bytes and so fails the comparison.
    EXPECT_EQ(n.value_or(0), hello.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), hello.size()), hello);
    (void)a->Conn().Close();
    (void)b->Conn().Close();
  });
}

TEST(ConnContext, MissingMetadataGetsAnEmptyRecord) {
  RunTask([](auto) -> Task<void> {
    auto pair = co_await LoopbackPair();
    EXPECT_TRUE(pair.has_value());
    if (!pair) co_return;
    auto c = NewConnContext(std::move(pair->second), nullptr);
    EXPECT_NE(c->SharedMetadata(), nullptr);
    (void)c->Conn().Close();
  });
}

}  // namespace
}  // namespace zentra::context
