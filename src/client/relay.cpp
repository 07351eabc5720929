#include "client/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "client/forward_common.h"
#include "client/pipe_pool.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A read that fills this much means more is queued: time to splice.
constexpr size_t kBurst = 16 * 1024;
// What an idle direction waits with: a receive into this many bytes of its
// own. A message that fits is passed on with no further read, and the
// reactor keeps such a receive queued without a system call.
constexpr size_t kSmall = 128;

// The copy path reads here and writes at once, without waiting in between,
// so one buffer per thread serves every connection.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kBurst]);
  return buf.get();
}

bool WouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

bool SpliceUnsupported(int e) {
  return e == EINVAL || e == ENOSYS;
}

// What a direction waits for next.
enum class Next { Read, Write, End };

// One direction: the bytes it moves, and those it holds while the
// destination cannot take them (in a heap copy or in the pipe).
struct Way {
  tcp::socket* from = nullptr;
  tcp::socket* to = nullptr;
  std::atomic<int64_t>* counter = nullptr;
  int64_t written = 0;
  std::unique_ptr<char[]> held;
  size_t heldOff = 0, heldLen = 0;
  KernelPipe pipe;
  size_t inPipe = 0;
  bool bulk = false;
  bool canSplice = true;
  bool heldSource = false;
  std::array<char, kSmall> small;

  int src() const { return from->native_handle(); }
  int dst() const { return to->native_handle(); }

  // Writes p[0..n) without waiting; what the destination does not take now
  // is kept. False when the destination failed.
  bool send(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t m = ::send(dst(), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m > 0) {
        written += m;
        p += m;
        n -= size_t(m);
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && WouldBlock(errno)) {
        held.reset(new char[n]);
        std::memcpy(held.get(), p, n);
        heldOff = 0;
        heldLen = n;
        return true;
      } else {
        return false;
      }
    }
    return true;
  }

  Next flushHeld() {
    while (heldLen > 0) {
      const ssize_t m = ::send(dst(), held.get() + heldOff, heldLen, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m > 0) {
        written += m;
        heldOff += size_t(m);
        heldLen -= size_t(m);
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && WouldBlock(errno)) {
        return Next::Write;
      } else {
        return Next::End;
      }
    }
    held.reset();
    return Next::Read;
  }

  // The destination refused splice with bytes already in the pipe: they go
  // on through user space.
  bool takeOutOfPipe() {
    std::unique_ptr<char[]> rest(new char[inPipe]);
    size_t got = 0;
    while (got < inPipe) {
      const ssize_t n = ::read(pipe.rd, rest.get() + got, inPipe - got);
      if (n <= 0) return false;
      got += size_t(n);
    }
    ReleasePipe(pipe, true);
    pipe = {};
    inPipe = 0;
    canSplice = false;
    held = std::move(rest);
    heldOff = 0;
    heldLen = got;
    return true;
  }

  Next flushPipe() {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    while (inPipe > 0) {
      const ssize_t m = ::splice(pipe.rd, nullptr, dst(), nullptr, inPipe, kFlags);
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

  // While a bulk direction waits for its destination, the source keeps
  // receiving segments, and each one would wake the thread for nothing: the
  // source's receive low-water mark is raised as far as the kernel allows
  // (half its largest receive buffer), so arrivals stay silent until it is
  // lowered again, which wakes the source at once if bytes are queued. The
  // kernel may grow the buffer to match, as its tuning would for a fast
  // sender anyway.
  void holdSource() {
    int most = INT_MAX;
    if (::setsockopt(src(), SOL_SOCKET, SO_RCVLOWAT, &most, sizeof most) == 0) heldSource = true;
  }
  void releaseSource() {
    if (!heldSource) return;
    int one = 1;
    ::setsockopt(src(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    heldSource = false;
  }

  void dropPipe() {
    if (pipe) ReleasePipe(pipe, inPipe == 0);
    pipe = {};
    inPipe = 0;
  }

  // One splice from the source into the pipe. Read when the source has
  // nothing queued (the pipe then goes back to the pool), End at its end.
  std::optional<Next> spliceIn() {
    if (!pipe) pipe = AcquirePipe();
    if (!pipe) {
      canSplice = false;
      return std::nullopt;
    }
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    const ssize_t n = ::splice(src(), nullptr, pipe.wr, nullptr, size_t(pipe.size), kFlags);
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
      if (heldLen > 0) {
        if (Next n = flushHeld(); n != Next::Read) return n;
      }
      if (inPipe > 0) {
        if (Next n = flushPipe(); n != Next::Read) return n;
        if (heldLen > 0) continue;
      }
      if (bulk && canSplice) {
        if (auto n = spliceIn()) return *n;
        continue;
      }
      const ssize_t n = ::recv(src(), Scratch(), kBurst, MSG_DONTWAIT);
      if (n > 0) {
        if (!send(Scratch(), size_t(n))) return Next::End;
        if (heldLen > 0) return Next::Write;
        bulk = size_t(n) == kBurst;
        // A short read has most likely emptied the socket: the receive that
        // waits finds out without a read of its own here.
        if (!bulk) return Next::Read;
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

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<LocalTunnel> entry, tcp::socket local, tcp::socket data)
      : entry_(std::move(entry)), local_(std::move(local)), data_(std::move(data)) {
    ways_[0].from = &data_;
    ways_[0].to = &local_;
    ways_[0].counter = &entry_->inBytes;
    ways_[1].from = &local_;
    ways_[1].to = &data_;
    ways_[1].counter = &entry_->outBytes;
  }

  void start() {
    receive(0);
    receive(1);
  }

 private:
  void receive(int w) {
    Way& x = ways_[w];
    x.from->async_receive(asio::buffer(x.small),
                          [self = shared_from_this(), w](boost::system::error_code ec, size_t n) {
                            self->received(w, ec, n);
                          });
  }

  void received(int w, boost::system::error_code ec, size_t n) {
    Way& x = ways_[w];
    if (ec || !x.send(x.small.data(), n)) return end(w);
    if (x.heldLen > 0) return waitWritable(w);
    if (n < kSmall) return receive(w);
    pump(w);
  }

  void waitWritable(int w) {
    Way& x = ways_[w];
    if (x.inPipe > 0) x.holdSource();
    x.to->async_wait(tcp::socket::wait_write,
                     [self = shared_from_this(), w](boost::system::error_code ec) {
                       self->ways_[w].releaseSource();
                       if (ec) return self->end(w);
                       self->pump(w);
                     });
  }

  void pump(int w) {
    switch (ways_[w].move()) {
      case Next::Read:
        return receive(w);
      case Next::Write:
        return waitWritable(w);
      case Next::End:
        return end(w);
    }
  }

  void end(int w) {
    Way& x = ways_[w];
    x.counter->fetch_add(x.written);
    boost::system::error_code ec;
    x.to->shutdown(tcp::socket::shutdown_send, ec);
    x.dropPipe();
    x.held.reset();
    x.heldLen = 0;
    if (++ended_ < 2) return;
    CountEnd(*entry_);
    CloseQuietly(local_);
    CloseQuietly(data_);
  }

  std::shared_ptr<LocalTunnel> entry_;
  tcp::socket local_;
  tcp::socket data_;
  std::array<Way, 2> ways_;
  int ended_ = 0;
};

}  // namespace

void StartRelay(std::shared_ptr<LocalTunnel> entry, tcp::socket local, tcp::socket data) {
  std::make_shared<Relay>(std::move(entry), std::move(local), std::move(data))->start();
}

}  // namespace kestrune
