// The one translation unit that holds Boost.Asio's TLS implementation.
#include <boost/asio/ssl/impl/src.hpp>
