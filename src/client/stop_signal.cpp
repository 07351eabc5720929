#include "client/stop_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune {

// Out of line: a coroutine defined in a header gets a frame type of its own
// in every translation unit, which link-time optimisation takes for two
// different definitions of one type.
boost::asio::awaitable<bool> StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (given_) co_return true;
  boost::asio::steady_timer tick(wake_.get_executor(), deadline);
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  co_await (tick.async_wait(token) || wake_.async_wait(token));
  co_return given_;
}

}  // namespace kestrune
