#include "forward/relay.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "forward/forward_common.h"
#include "forward/relay_poll.h"
#include "forward/socket_send.h"
#include "forward/way.h"
#include "forward/window_watch.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A forwarded connection. Slot 0 is the local connection, slot 1 the data
// channel. Each socket starts on the reactor, where an idle or chatty
// direction costs the fewest system calls: a pending receive into `small`
// is armed without one, and the reactor makes the read itself. Once a
// direction turns bulk, its source moves to the relay's own poll, where
// read interest can be taken away while the destination holds it up.
//
// All handlers, the reactor's and the poll's, run on the poll's strand. The
// relay is owned by the handlers it has pending and, once a socket is in the
// poll, by the poll too (`keep_`).
class Relay final : public PollMember, public std::enable_shared_from_this<Relay> {
 public:
  Relay(RelayPoll& poll, std::shared_ptr<LocalTunnel> entry, tcp::socket local, tcp::socket data,
        const PipeSource& pipes)
      : poll_(poll), entry_(std::move(entry)), socks_{std::move(local), std::move(data)} {
    for (int slot : {0, 1}) fds_[slot] = socks_[slot].native_handle();
    ways_[0].from = fds_[1];
    ways_[0].to = fds_[0];
    ways_[0].counter = &entry_->inBytes;
    ways_[1].from = fds_[0];
    ways_[1].to = fds_[1];
    ways_[1].counter = &entry_->outBytes;
    for (Way& x : ways_) x.pipes = &pipes;
  }

  // A socket in the poll is closed here only when the io_context goes away
  // with the connection still open; the reactor's close themselves.
  ~Relay() override {
    window_.unwatch();
    for (int slot : {0, 1}) {
      if (inPoll_[slot]) CloseFd(fds_[slot]);
    }
  }

  void start() {
    window_.watch({fds_[0], fds_[1]});
    receive(0);
    receive(1);
  }

  void ready(int slot, uint32_t events) override {
    const int fd = fds_[slot];
    constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    constexpr uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
    for (int w : {0, 1}) {
      Way& x = ways_[w];
      if (ended_ == 2) return;
      if (x.from == fd && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) x.sourceEnding = true;
      if ((x.waits == Next::Read && x.from == fd && (events & kReadable)) ||
          (x.waits == Next::Write && x.to == fd && (events & kWritable)))
        pump(w);
    }
  }

  void dropped() override {
    // May be the last owner: nothing of the relay is touched after this.
    std::shared_ptr<Relay> last = std::move(keep_);
  }

 private:
  int slotOf(int fd) const { return fd == fds_[0] ? 0 : 1; }
  template <class F>
  auto onStrand(F f) {
    return asio::bind_executor(poll_.executor(), std::move(f));
  }

  // Waits for what the direction needs next, on the reactor or in the poll.
  void arm(int w) {
    Way& x = ways_[w];
    if (x.waits == Next::End) return end(w);
    if (x.waits == Next::Read && !inPoll_[slotOf(x.from)]) {
      receive(w);
    } else if (x.waits == Next::Write && !inPoll_[slotOf(x.to)]) {
      waitWritable(w);
    }
    updateInterest();
  }

  void receive(int w) {
    Way& x = ways_[w];
    x.waits = Next::Read;
    socks_[slotOf(x.from)].async_receive(
        asio::buffer(x.small),
        onStrand([self = shared_from_this(), w](boost::system::error_code ec, size_t n) {
          self->received(w, ec, n);
        }));
  }

  void received(int w, boost::system::error_code ec, size_t n) {
    Way& x = ways_[w];
    if (ec || !x.send(x.small.data(), n)) {
      x.waits = Next::End;
    } else if (!x.held.empty()) {
      x.waits = Next::Write;
    } else if (n < kSmall) {
      return receive(w);
    } else {
      return pump(w);
    }
    arm(w);
  }

  void waitWritable(int w) {
    Way& x = ways_[w];
    socks_[slotOf(x.to)].async_wait(
        tcp::socket::wait_write,
        onStrand([self = shared_from_this(), w](boost::system::error_code ec) {
          if (ec) {
            self->ways_[w].waits = Next::End;
            return self->arm(w);
          }
          self->pump(w);
        }));
  }

  void pump(int w) {
    Way& x = ways_[w];
    x.waits = x.move();
    if (x.bulk && x.waits != Next::End) toPoll(slotOf(x.from));
    arm(w);
  }

  // Moves a bulk direction's source from the reactor to the poll, unless the
  // other direction waits on the reactor to write to it (that wait must not
  // be cut short; a later pump tries again).
  void toPoll(int slot) {
    if (inPoll_[slot]) return;
    for (const Way& x : ways_) {
      if (x.waits == Next::Write && x.to == fds_[slot]) return;
    }
    if (!keep_) {
      poll_.adopt(this);
      keep_ = shared_from_this();
    }
    if (!poll_.add(fds_[slot], 0, this, slot)) return;
    boost::system::error_code ec;
    socks_[slot].release(ec);
    inPoll_[slot] = true;
    interest_[slot] = 0;
  }

  // What a socket in the poll is watched for follows what the directions
  // wait for: reading for the one that reads it, writing for the one that
  // writes to it.
  void updateInterest() {
    for (int slot : {0, 1}) {
      if (!inPoll_[slot] || ended_ == 2) continue;
      const int fd = fds_[slot];
      uint32_t want = 0;
      for (const Way& x : ways_) {
        if (x.waits == Next::Read && x.from == fd) want |= EPOLLIN | EPOLLRDHUP;
        if (x.waits == Next::Write && x.to == fd) want |= EPOLLOUT;
      }
      if (want != interest_[slot]) {
        poll_.change(fd, want, this, slot);
        interest_[slot] = want;
      }
    }
  }

  void end(int w) {
    Way& x = ways_[w];
    x.waits = Next::End;
    x.counter->fetch_add(x.written);
    ::shutdown(x.to, SHUT_WR);
    x.dropPipe();
    x.held.clear();
    if (++ended_ < 2) return;
    CountEnd(*entry_);
    window_.unwatch();
    for (int slot : {0, 1}) {
      if (inPoll_[slot]) {
        CloseFd(fds_[slot]);
        inPoll_[slot] = false;
      } else {
        CloseQuietly(socks_[slot]);
      }
    }
    if (keep_) poll_.retire(this);
  }

  RelayPoll& poll_;
  std::shared_ptr<LocalTunnel> entry_;
  tcp::socket socks_[2];
  int fds_[2];
  bool inPoll_[2] = {false, false};
  uint32_t interest_[2] = {0, 0};
  std::array<Way, 2> ways_;
  int ended_ = 0;
  WindowWatch window_;
  std::shared_ptr<Relay> keep_;
};

}  // namespace

void StartRelay(std::shared_ptr<LocalTunnel> entry, tcp::socket local, tcp::socket data,
                const PipeSource& pipes) {
  RelayPoll& poll = RelayPoll::Next(local.get_executor());
  auto r =
      std::make_shared<Relay>(poll, std::move(entry), std::move(local), std::move(data), pipes);
  // Started at once when the poll's strand is free, as it is unless another
  // thread runs it: a post would cost the connection a trip through the
  // scheduler's queue (and a poll of the reactor) before its first receive.
  asio::dispatch(poll.executor(), [r = std::move(r)] { r->start(); });
}

}  // namespace kestrune
