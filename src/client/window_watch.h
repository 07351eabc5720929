#pragma once

#include <chrono>
#include <initializer_list>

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

  // One pass over every watched socket; `timeout` is the send timeout the
  // sockets were given.
  static void CheckAll(std::chrono::milliseconds timeout);

 private:
  struct Sock {
    int fd = -1;
    bool lifted = false;
  };
  void check(Sock& s, std::chrono::milliseconds timeout);

  Sock socks_[2];
  bool listed_ = false;
  WindowWatch* prev_ = nullptr;
  WindowWatch* next_ = nullptr;
};

}  // namespace kestrune
