#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace kestrune {

// The executor of the one thread kept for blocking file work.
boost::asio::any_io_executor BlockingExecutor();

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> invokeNow(F f) {
  co_return f();
}
}  // namespace detail

// Runs f on the blocking-work thread and resumes the caller on its own
// executor with f's result. Saving the configuration forces it to disk, which
// can take long on slow storage; done there, it never holds up the I/O
// threads that forward traffic. f may take locks; it runs to its end without
// suspending, so no lock is held across a suspension.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F f) {
  co_return co_await boost::asio::co_spawn(BlockingExecutor(), detail::invokeNow(std::move(f)),
                                           boost::asio::use_awaitable);
}

}  // namespace kestrune
