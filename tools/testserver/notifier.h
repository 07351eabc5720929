#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>

namespace kestrune::testserver {

// Wakes the coroutines that wait for some state to change. The whole server
// runs on one thread, so waiters simply re-check their condition after each
// wake-up; no lock is needed.
class Notifier {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Notifier(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  void notify();

  // Waits until `ready()` holds or `limit` has passed; returns ready().
  template <class Pred>
  boost::asio::awaitable<bool> waitFor(Pred ready, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!ready()) {
      if (Clock::now() >= deadline) co_return false;
      co_await waitOnce(deadline);
    }
    co_return true;
  }

 private:
  boost::asio::awaitable<void> waitOnce(Clock::time_point deadline);

  boost::asio::any_io_executor ex_;
  std::list<boost::asio::steady_timer*> waiting_;
};

}  // namespace kestrune::testserver
