#include "client/relay.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/query.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "client/forward_common.h"
#include "client/relay_poll.h"
#include "client/socket_send.h"
#include "client/window_watch.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A read that fills this much means more is queued: time to splice.
constexpr size_t kBurst = 16 * 1024;
// What an idle direction waits with on the reactor: a receive into this
// many bytes of its own. A message that fits is passed on with no further
// read, and the reactor keeps such a receive queued without a system call.
constexpr size_t kSmall = 128;
// The copy path reads here and writes at once, without waiting in between,
// so one buffer per thread serves every connection.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kBurst]);
  return buf.get();
}

bool SpliceUnsupported(int e) {
  return e == EINVAL || e == ENOSYS;
}

// What a direction waits for next.
enum class Next { Read, Write, End };

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One direction: the bytes it moves, and those it holds while the
// destination cannot take them (in a heap copy or in the pipe).
//
// How the fields go together; every handler leaves them so:
// - Bytes leave in the order they came. At most one of `held` and the pipe
//   (`inPipe` bytes) holds bytes at a time, and what they hold goes out
//   before anything more is read from `from`.
// - Between events a direction holds bytes only while it waits for `to` to
//   become writable; meanwhile its poll has no read interest in `from`. While
//   it waits for `from`, it holds neither bytes nor a pipe.
// - A pipe is held (`pipe` open) only while `bulk` and `canSplice` are both
//   set. It goes back to the pipe source when a splice finds `from` empty,
//   when splice is refused and when the direction ends; one with bytes left
//   in it goes back marked so, and is closed instead of reused.
// - `bulk` is set by a copy-path read that filled the whole scratch buffer
//   and cleared when a splice finds `from` empty. `canSplice` starts set and,
//   once cleared (no pipe to be had, or splice refused for these
//   descriptors), stays cleared: the direction copies from then on.
// - `written` counts the bytes that reached `to`, by either path. It is
//   added to `counter` once, when the direction ends; an ended direction
//   holds nothing.
struct Way {
  int from = -1;
  int to = -1;
  std::atomic<int64_t>* counter = nullptr;
  const PipeSource* pipes = nullptr;
  int64_t written = 0;
  Unsent held;
  KernelPipe pipe;
  size_t inPipe = 0;
  bool bulk = false;
  bool canSplice = true;
  Next waits = Next::Read;
  std::array<char, kSmall> small;
  // The source's peer has closed or failed: a short read no longer means
  // the socket is drained, since the end of stream brings no event of its
  // own once it has come with the last bytes.
  bool sourceEnding = false;

  // Writes p[0..n) without waiting; what the destination does not take now
  // is kept. False when the destination failed.
  bool send(const char* p, size_t n) {
    const Sent s = SendNow(to, p, n);
    written += int64_t(s.bytes);
    if (s.failed) return false;
    if (s.bytes < n) held.keep(p + s.bytes, n - s.bytes);
    return true;
  }

  Next flushHeld() {
    const Sent s = held.flush(to);
    written += int64_t(s.bytes);
    if (s.failed) return Next::End;
    return held.empty() ? Next::Read : Next::Write;
  }

  // The destination refused splice with bytes already in the pipe: they go
  // on through user space.
  bool takeOutOfPipe() {
    uint8_t* rest = held.room(inPipe);
    size_t got = 0;
    while (got < inPipe) {
      const ssize_t n = ::read(pipe.rd, rest + got, inPipe - got);
      if (n <= 0) {
        held.clear();
        return false;
      }
      got += size_t(n);
    }
    pipes->release(pipe, true);
    pipe = {};
    inPipe = 0;
    canSplice = false;
    return true;
  }

  Next flushPipe() {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (inPipe > 0) {
      const ssize_t m = ::splice(pipe.rd, nullptr, to, nullptr, inPipe, kFlags);
      if (m > 0) {
        written += m;
        inPipe -= size_t(m);
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && WouldBlock(errno)) {
        return Next::Write;
      } else if (m < 0 && SpliceUnsupported(errno)) {
        return takeOutOfPipe() ? flushHeld() : Next::End;
      } else {
        return Next::End;
      }
    }
    return Next::Read;
  }

  void dropPipe() {
    if (pipe) pipes->release(pipe, inPipe == 0);
    pipe = {};
    inPipe = 0;
  }

  // One splice from the source into the pipe. Read when the source has
  // nothing queued (the pipe then goes back to the pool), End at its end.
  std::optional<Next> spliceIn() {
    if (!pipe) pipe = pipes->acquire();
    if (!pipe) {
      canSplice = false;
      return std::nullopt;
    }
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    const ssize_t n = ::splice(from, nullptr, pipe.wr, nullptr, size_t(pipe.size), kFlags);
    if (n > 0) {
      inPipe = size_t(n);
      return std::nullopt;
    }
    if (n == 0) return Next::End;
    if (errno == EINTR) return std::nullopt;
    if (WouldBlock(errno)) {
      bulk = false;
      dropPipe();
      return Next::Read;
    }
    if (SpliceUnsupported(errno)) {
      canSplice = false;
      dropPipe();
      return std::nullopt;
    }
    return Next::End;
  }

  // Moves what there is until a call would block or the direction ends.
  Next move() {
    for (;;) {
      if (!held.empty()) {
        if (Next n = flushHeld(); n != Next::Read) return n;
      }
      if (inPipe > 0) {
        if (Next n = flushPipe(); n != Next::Read) return n;
        if (!held.empty()) continue;
      }
      if (bulk && canSplice) {
        if (auto n = spliceIn()) return *n;
        continue;
      }
      const ssize_t n = ::recv(from, Scratch(), kBurst, MSG_DONTWAIT);
      if (n > 0) {
        if (!send(Scratch(), size_t(n))) return Next::End;
        if (!held.empty()) return Next::Write;
        bulk = size_t(n) == kBurst;
        // A short read has emptied the socket: bytes that come later bring
        // an event of their own, so no read here to find out.
        if (!bulk && !sourceEnding) return Next::Read;
      } else if (n == 0) {
        return Next::End;
      } else if (WouldBlock(errno)) {
        return Next::Read;
      } else if (errno != EINTR) {
        return Next::End;
      }
    }
  }
};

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
  auto& io =
      static_cast<asio::io_context&>(asio::query(local.get_executor(), asio::execution::context));
  RelayPoll& poll = RelayPoll::Next(io);
  auto r =
      std::make_shared<Relay>(poll, std::move(entry), std::move(local), std::move(data), pipes);
  // Started at once when the poll's strand is free, as it is unless another
  // thread runs it: a post would cost the connection a trip through the
  // scheduler's queue (and a poll of the reactor) before its first receive.
  asio::dispatch(poll.executor(), [r = std::move(r)] { r->start(); });
}

}  // namespace kestrune
