#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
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
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::steady_timer wake_;
  bool given_ = false;
};

}  // namespace kestrune
