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
template <class T = void>
using Task = asio::awaitable<T>;
/// Completion token for awaited Asio calls: errors come back as values.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace zentra
