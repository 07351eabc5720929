#pragma once

#include <initializer_list>

#include "common/timing.h"

namespace kestrune {

// Forwarded sockets carry a send timeout (TCP_USER_TIMEOUT), so that a peer
// that vanished in the middle of a transfer frees its connection within
// seconds instead of the kernel's quarter of an hour of retransmissions. The
// kernel applies the same timeout to a peer that keeps its receive window
// closed, even one that answers every window probe: a reader that merely
// paused would be cut. A watched socket has the timeout lifted while its
// window stays closed and the probes are answered, and put back once data
// moves again, or once three probes in a row go unanswered.
//
// The watch also gives its sockets their liveness settings (keepalive and
// the send timeout), at the first check after they are watched rather than
// when the connection starts: most forwarded connections are over within
// one check interval and never need them, and leaving them out saves ten
// system calls per connection. A peer that vanishes in that first interval
// is noticed at most one interval later.
//
// One node per forwarded connection or UDP session, owned by it; watching
// costs no allocation. Unwatch before the sockets are closed, so that a
// check never meets a reused descriptor.
class WindowWatch {
 public:
  WindowWatch() = default;
  ~WindowWatch() { unwatch(); }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  // Up to two TCP sockets.
  void watch(std::initializer_list<int> fds);
  void unwatch();

  // One pass over every watched socket: liveness as `t` says (keepalive,
  // send timeout forwardTimeout) for those new since the last pass, then
  // the window check.
  static void CheckAll(const Timing& t);

 private:
  struct Sock {
    int fd = -1;
    bool armed = false;
    bool lifted = false;
  };
  static void check(Sock& s, const Timing& t);

  Sock socks_[2];
  bool listed_ = false;
  WindowWatch* prev_ = nullptr;
  WindowWatch* next_ = nullptr;
};

}  // namespace kestrune
