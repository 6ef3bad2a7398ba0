#pragma once
// The engine's view of Boost.Asio: one namespace alias and the coroutine
// vocabulary every package uses. Asio is compiled once, in asio_impl.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zentra {
/// The engine's coroutine. g++ 12 miscompiles a temporary of a co_await's
/// full expression that has a destructor and is made without a constructor
/// call: an aggregate built with braces (`Options{}`, a `{}` argument or
/// default argument of such a type) or a lambda capturing such a value by
/// copy. The frame keeps a bitwise copy and both are destroyed: a double
/// free, or a free of a string's inline buffer. Name such a value before the
/// co_await; scripts/check-coawait-temporaries.sh lists any that are left.
template <class T = void>
using Task = asio::awaitable<T>;
/// Completion token for awaited Asio calls: errors come back as values.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace zentra
