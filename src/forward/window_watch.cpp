/*
 * Keeps lists of watched connections and, a slice at a time, adjusts their user timeout so that a
 * peer that keeps its window closed but answers probes is not timed out. watch() enters a
 * connection in the calling thread's list, unwatch() takes it out of the list it entered, and
 * checkSlice walks a list under the same mutex.
 */
#include "forward/window_watch.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "common/io_threads.h"
#include "net/net.h"

namespace kestrune {

namespace {

// Three window probes in a row without an answer: the peer is gone, and the
// timeout may end the connection.
constexpr unsigned kUnansweredProbes = 3;

}  // namespace

std::span<WatchList> WatchList::All() {
  static std::vector<WatchList> lists(static_cast<size_t>(IoThreadCount()));
  return lists;
}

WatchList& WatchList::ThisThread() {
  static std::atomic<size_t> turn{0};
  // Each thread takes the next list at its first call and keeps it; with more threads than lists,
  // some share one.
  thread_local WatchList* mine =
      &All()[turn.fetch_add(1, std::memory_order_relaxed) % All().size()];
  return *mine;
}

void WatchList::add(WindowWatch* w) {
  std::lock_guard lk(mu_);
  w->list_ = this;
  w->prev_ = nullptr;
  w->next_ = head_;
  if (head_) head_->prev_ = w;
  head_ = w;
}

void WatchList::remove(WindowWatch* w) {
  std::lock_guard lk(mu_);
  // A pass may be paused on this entry; moving the cursor on keeps the next slice from starting at
  // a removed one.
  if (cursor_ == w) cursor_ = w->next_;
  if (w->prev_) w->prev_->next_ = w->next_;
  if (w->next_) w->next_->prev_ = w->prev_;
  if (head_ == w) head_ = w->next_;
  w->prev_ = w->next_ = nullptr;
  w->list_ = nullptr;
}

// With five entries and n = 2, three calls check 2, 2 and 1 of them and return false, false, true.
// Entries added between slices go in at the head, behind the cursor, and wait for the next pass.
bool WatchList::checkSlice(const Timing& t, size_t n) {
  std::lock_guard lk(mu_);
  if (!midPass_) {
    cursor_ = head_;
    midPass_ = true;
  }
  for (; cursor_ && n > 0; cursor_ = cursor_->next_, --n) {
    for (WindowWatch::Sock& s : cursor_->socks_) {
      if (s.fd >= 0) WindowWatch::check(s, t);
    }
  }
  if (cursor_) return false;
  midPass_ = false;
  return true;
}

void WindowWatch::watch(std::initializer_list<int> fds) {
  size_t i = 0;
  for (int fd : fds) {
    if (i < 2) socks_[i++] = Sock{fd};
  }
  WatchList::ThisThread().add(this);
}

void WindowWatch::unwatch() {
  if (list_) list_->remove(this);
}

void WindowWatch::check(Sock& s, const Timing& t) {
  const auto timeout = t.forwardTimeout;
  if (!s.armed) {
    SetKeepAlive(s.fd, t);
    SetUserTimeout(s.fd, timeout);
    s.armed = true;
  }
  tcp_info ti{};
  socklen_t len = sizeof ti;
  int unsent = 0;
  if (::getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
      ::ioctl(s.fd, SIOCOUTQNSD, &unsent) != 0)
    return;
  // Bytes wait to be sent while nothing is in flight: only the peer's
  // window holds them back.
  const bool closed = ti.tcpi_unacked == 0 && unsent > 0;
  // While the timeout is lifted, one or two unanswered probes change nothing and the third
  // restores it; it is lifted again only once the count is back at zero with the window still
  // closed.
  if (!s.lifted && closed && ti.tcpi_probes == 0) {
    SetUserTimeout(s.fd, Timing::ms(0));
    s.lifted = true;
  } else if (s.lifted && (!closed || ti.tcpi_probes >= kUnansweredProbes)) {
    SetUserTimeout(s.fd, timeout);
    s.lifted = false;
  }
}

}  // namespace kestrune
