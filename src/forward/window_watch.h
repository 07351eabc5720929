#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>

#include "common/timing.h"

namespace kestrune {

class WatchList;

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

  // Up to two TCP sockets, in the calling thread's list.
  void watch(std::initializer_list<int> fds);
  void unwatch();

 private:
  friend class WatchList;
  struct Sock {
    int fd = -1;
    bool armed = false;
    bool lifted = false;
  };
  // Liveness as `t` says (keepalive, send timeout forwardTimeout) for a
  // socket new since the last pass, then the window check.
  static void check(Sock& s, const Timing& t);

  Sock socks_[2];
  WatchList* list_ = nullptr;
  WindowWatch* prev_ = nullptr;
  WindowWatch* next_ = nullptr;
};

// The sockets watched from one I/O thread. A pass over them runs in slices,
// so that a thread with thousands of connections is never held for long,
// and each list is checked apart from the others: nothing is locked for all
// of them at once, and a thread's own starts and ends only ever wait for a
// slice of its own list. Its lock is taken last, by a watch, an unwatch or
// one slice, and held for nothing else.
class WatchList {
 public:
  // The list of the calling thread. Threads take the lists in turns, one
  // each while there are no more threads than I/O threads.
  static WatchList& ThisThread();
  // Every list, one per I/O thread.
  static std::span<WatchList> All();

  // Checks up to `n` watched connections, going on from where the last
  // slice stopped; true once the pass is complete (the next slice then
  // starts the next pass). Connections watched during a pass wait for the
  // next one.
  bool checkSlice(const Timing& t, size_t n);

 private:
  friend class WindowWatch;
  void add(WindowWatch* w);
  void remove(WindowWatch* w);

  std::mutex mu_;
  WindowWatch* head_ = nullptr;
  WindowWatch* cursor_ = nullptr;  // the next to check in the pass under way
  bool midPass_ = false;
};

}  // namespace kestrune
