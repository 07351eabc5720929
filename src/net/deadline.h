#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace kestrune {

// A time limit on steps that wait on the reactor: once it passes, `cancel`
// ends the waits under way. It runs as a handler on `ex`, which must be the
// strand the steps run on, so it only ever meets them suspended. The handler
// may run after the steps are over (it was queued already): it then does
// nothing, so `cancel` must not need the steps' frame to be alive unless it
// only touches what outlives them.
class Deadline {
 public:
  template <class Cancel>
  Deadline(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit, Cancel cancel)
      : state_(std::make_shared<State>()), timer_(ex, limit) {
    timer_.async_wait([s = state_, cancel = std::move(cancel)](boost::system::error_code ec) {
      if (ec || s->over) return;
      s->passed = true;
      cancel();
    });
  }
  ~Deadline() {
    state_->over = true;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return state_->passed; }

 private:
  struct State {
    bool over = false, passed = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace kestrune
