#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune {

// How many set-ups run now and how many wait for their turn.
struct SetupCounts {
  int64_t inFlight = 0;
  int64_t waiting = 0;
  int64_t waitedTotal = 0;  // requests that had to wait, since start
};

// At most `limit` connection set-ups run at once; the requests beyond that
// wait here, in arrival order, as the bare request. A burst of thousands of
// requests to a target that never answers then holds `limit` dials, their
// sockets and their tasks, not one of each per request; a waiting request
// costs only its message. Thread-safe: requests arrive on the control
// strand, set-ups end on strands of their own.
template <class Request>
class SetupQueue {
 public:
  explicit SetupQueue(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // The request back when it may start now; nothing when it waits.
  std::optional<Request> admit(Request r) {
    std::lock_guard lk(mu_);
    if (inFlight_ < limit_) {
      ++inFlight_;
      return r;
    }
    waiting_.push_back(std::move(r));
    ++waitedTotal_;
    return std::nullopt;
  }

  // A set-up ended: the waiting request that takes its place, if any.
  std::optional<Request> finish() {
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      if (inFlight_ > 0) --inFlight_;
      return std::nullopt;
    }
    std::optional<Request> next(std::move(waiting_.front()));
    waiting_.pop_front();
    return next;
  }

  SetupCounts counts() const {
    std::lock_guard lk(mu_);
    return {static_cast<int64_t>(inFlight_), static_cast<int64_t>(waiting_.size()),
            static_cast<int64_t>(waitedTotal_)};
  }

 private:
  mutable std::mutex mu_;
  size_t limit_;
  size_t inFlight_ = 0;
  std::deque<Request> waiting_;
  uint64_t waitedTotal_ = 0;
};

}  // namespace kestrune
