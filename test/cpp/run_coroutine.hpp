// Runs one coroutine to its end on a fresh io_context and hands back its result (or rethrows
// its exception), for tests and benchmarks that call the asynchronous clients from plain code.
//
// Results need not be default-constructible: the value travels in an optional, since the
// future that co_spawn fills needs one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolv::test_support {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  if constexpr (std::is_void_v<T>) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    f.get();
  } else {
    auto f =
        boost::asio::co_spawn(io, detail::optional_of(std::move(task)), boost::asio::use_future);
    io.run();
    return std::move(*f.get());
  }
}

}  // namespace tolv::test_support
