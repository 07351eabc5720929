#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrune {

// How many set-ups run now and how many wait for their turn, over all lanes.
struct SetupCounts {
  int64_t inFlight = 0;
  int64_t waiting = 0;
  int64_t waitedTotal = 0;  // requests that had to wait, since start
};

// At most `limit` connection set-ups run at once per lane (a tunnel); the
// requests beyond that wait in their lane, in arrival order, as the bare
// request. A burst of thousands of requests to a target that never answers
// then holds `limit` dials, their sockets and their tasks, not one of each
// per request; a waiting request costs only its message. Lanes are kept
// apart so that such a burst at one tunnel never holds up the set-ups of
// another; a lane exists only while it has set-ups running or waiting.
// Thread-safe: requests arrive on the control strand, set-ups end on
// strands of their own.
template <class Request>
class SetupQueue {
 public:
  explicit SetupQueue(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // The request back when it may start now; nothing when it waits.
  std::optional<Request> admit(const std::string& lane, Request r) {
    std::lock_guard lk(mu_);
    Lane& l = lanes_[lane];
    if (l.inFlight < limit_) {
      ++l.inFlight;
      ++inFlight_;
      return r;
    }
    l.waiting.push_back(std::move(r));
    ++waiting_;
    ++waitedTotal_;
    return std::nullopt;
  }

  // A set-up in `lane` ended: the waiting request of that lane that takes
  // its place, if any.
  std::optional<Request> finish(const std::string& lane) {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return std::nullopt;
    Lane& l = it->second;
    if (l.waiting.empty()) {
      --l.inFlight;
      --inFlight_;
      if (l.inFlight == 0) lanes_.erase(it);
      return std::nullopt;
    }
    std::optional<Request> next(std::move(l.waiting.front()));
    l.waiting.pop_front();
    --waiting_;
    return next;
  }

  SetupCounts counts() const {
    std::lock_guard lk(mu_);
    return {static_cast<int64_t>(inFlight_), static_cast<int64_t>(waiting_),
            static_cast<int64_t>(waitedTotal_)};
  }

  // Lanes with set-ups running or waiting.
  size_t lanes() const {
    std::lock_guard lk(mu_);
    return lanes_.size();
  }

 private:
  struct Lane {
    size_t inFlight = 0;
    // A list, not a deque: an empty one allocates nothing, and most lanes
    // live for a single set-up.
    std::list<Request> waiting;
  };

  mutable std::mutex mu_;
  size_t limit_;
  std::map<std::string, Lane> lanes_;
  size_t inFlight_ = 0, waiting_ = 0;  // sums over the lanes
  uint64_t waitedTotal_ = 0;
};

}  // namespace kestrune
