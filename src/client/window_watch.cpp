#include "client/window_watch.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <mutex>

#include "common/net.h"

namespace kestrune {

namespace {

// Three window probes in a row without an answer: the peer is gone, and the
// timeout may end the connection.
constexpr unsigned kUnansweredProbes = 3;

std::mutex mu;
WindowWatch* head = nullptr;

}  // namespace

void WindowWatch::watch(std::initializer_list<int> fds) {
  size_t i = 0;
  for (int fd : fds) {
    if (i < 2) socks_[i++] = Sock{fd};
  }
  std::lock_guard lk(mu);
  next_ = head;
  if (head) head->prev_ = this;
  head = this;
  listed_ = true;
}

void WindowWatch::unwatch() {
  std::lock_guard lk(mu);
  if (!listed_) return;
  if (prev_) prev_->next_ = next_;
  if (next_) next_->prev_ = prev_;
  if (head == this) head = next_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

void WindowWatch::CheckAll(const Timing& t) {
  std::lock_guard lk(mu);
  for (WindowWatch* w = head; w; w = w->next_) {
    for (Sock& s : w->socks_) {
      if (s.fd >= 0) check(s, t);
    }
  }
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
  if (!s.lifted && closed && ti.tcpi_probes == 0) {
    SetUserTimeout(s.fd, Timing::ms(0));
    s.lifted = true;
  } else if (s.lifted && (!closed || ti.tcpi_probes >= kUnansweredProbes)) {
    SetUserTimeout(s.fd, timeout);
    s.lifted = false;
  }
}

}  // namespace kestrune
