/*
 * Puts each waiting coroutine on a timer of its own and cancels those timers on a change; cancel
 * and expiry alike just lead to a re-check.
 */
#include "notifier.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::testserver {

void Notifier::notify() {
  // cancel() only queues the completions, so no waiter erases itself from the list during this
  // loop.
  for (auto* t : waiting_) t->cancel();
}

boost::asio::awaitable<void> Notifier::waitOnce(Clock::time_point deadline) {
  boost::asio::steady_timer timer(ex_, deadline);
  auto it = waiting_.insert(waiting_.end(), &timer);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  waiting_.erase(it);
}

}  // namespace kestrune::testserver
