#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace kestrune {

// A one-shot signal the session gives on its way out so that its heartbeat
// task ends. Both sides run on the same strand, which is why a plain timer
// (parked at the far future, cancelled to signal) serves as the wake-up.
class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor ex)
      : wake_(ex, boost::asio::steady_timer::time_point::max()) {}

  void give() {
    given_ = true;
    wake_.cancel();
  }
  bool given() const { return given_; }

  // Waits until `deadline` or the signal, whichever comes first; true when
  // the signal has been given.
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (given_) co_return true;
    boost::asio::steady_timer tick(wake_.get_executor(), deadline);
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    co_await (tick.async_wait(token) || wake_.async_wait(token));
    co_return given_;
  }

 private:
  boost::asio::steady_timer wake_;
  bool given_ = false;
};

}  // namespace kestrune
