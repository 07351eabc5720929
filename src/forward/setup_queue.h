#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// another; a lane exists only while it has set-ups running or waiting, or
// a sweep of its expired requests under way.
//
// A waiting request may expire: it then leaves through `expire` rather than
// wait for a set-up to end, so that waiting never keeps an answer longer
// than the request's own time limit. A lane's requests expire in arrival
// order; one sweep per lane looks after them (`claimSweep`).
// Thread-safe: requests arrive on the control strand, set-ups end on
// strands of their own.
template <class Request>
class SetupQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Waiting requests that expired, and when the next one of the lane does;
  // nothing when none waits any more, which ends the lane's sweep.
  struct Expired {
    std::vector<Request> gone;
    std::optional<Clock::time_point> next;
  };

  explicit SetupQueue(size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // The request back when it may start now; nothing when it waits, until
  // `until` at the latest.
  std::optional<Request> admit(const std::string& lane, Request r,
                               Clock::time_point until = Clock::time_point::max()) {
    std::lock_guard lk(mu_);
    Lane& l = lanes_[lane];
    if (l.inFlight < limit_) {
      ++l.inFlight;
      ++inFlight_;
      return r;
    }
    l.waiting.push_back({std::move(r), until});
    ++waiting_;
    ++waitedTotal_;
    return std::nullopt;
  }

  // True for the one caller that is to sweep `lane`: it has requests
  // waiting and nobody sweeps it yet. The sweep then calls `expire` until
  // that says nothing waits.
  bool claimSweep(const std::string& lane) {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(lane);
    if (it == lanes_.end() || it->second.sweeping || it->second.waiting.empty()) return false;
    it->second.sweeping = true;
    return true;
  }

  // Takes the requests of `lane` that have expired by `now`.
  Expired expire(const std::string& lane, Clock::time_point now) {
    std::lock_guard lk(mu_);
    Expired out;
    auto it = lanes_.find(lane);
    if (it == lanes_.end()) return out;
    Lane& l = it->second;
    while (!l.waiting.empty() && l.waiting.front().until <= now) {
      out.gone.push_back(std::move(l.waiting.front().request));
      l.waiting.pop_front();
      --waiting_;
    }
    if (!l.waiting.empty()) {
      out.next = l.waiting.front().until;
      return out;
    }
    l.sweeping = false;
    forgetIfIdle(it);
    return out;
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
      forgetIfIdle(it);
      return std::nullopt;
    }
    std::optional<Request> next(std::move(l.waiting.front().request));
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
  struct Waiting {
    Request request;
    Clock::time_point until;
  };
  struct Lane {
    size_t inFlight = 0;
    // A list, not a deque: an empty one allocates nothing, and most lanes
    // live for a single set-up.
    std::list<Waiting> waiting;
    bool sweeping = false;
  };

  // A lane with nothing running, waiting or being swept goes.
  void forgetIfIdle(typename std::map<std::string, Lane>::iterator it) {
    const Lane& l = it->second;
    if (l.inFlight == 0 && l.waiting.empty() && !l.sweeping) lanes_.erase(it);
  }

  mutable std::mutex mu_;
  size_t limit_;
  std::map<std::string, Lane> lanes_;
  size_t inFlight_ = 0, waiting_ = 0;  // sums over the lanes
  uint64_t waitedTotal_ = 0;
};

}  // namespace kestrune
