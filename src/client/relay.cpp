#include "client/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>

#include "client/forward_common.h"
#include "client/socket_send.h"
#include "client/window_watch.h"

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

bool SpliceUnsupported(int e) {
  return e == EINVAL || e == ENOSYS;
}

// What a direction waits for next.
enum class Next { Read, Write, End };

// One direction: the bytes it moves, and those it holds while the
// destination cannot take them (in a heap copy or in the pipe).
//
// How the fields go together; every handler leaves them so:
// - Bytes leave in the order they came. At most one of `held` and the pipe
//   (`inPipe` bytes) holds bytes at a time, and what they hold goes out
//   before anything more is read from `from`.
// - Between handlers a direction holds bytes only while it waits for `to` to
//   become writable. While it waits for `from` (a receive into `small`, the
//   only writer of `small`), it holds neither bytes nor a pipe.
// - A pipe is held (`pipe` open) only while `bulk` and `canSplice` are both
//   set. It goes back to the pipe source when a splice finds `from` empty,
//   when splice is refused and when the direction ends; one with bytes left
//   in it goes back marked so, and is closed instead of reused.
// - `bulk` is set by a copy-path read that filled the whole scratch buffer
//   and cleared when a splice finds `from` empty. `canSplice` starts set and,
//   once cleared (no pipe to be had, or splice refused for these
//   descriptors), stays cleared: the direction copies from then on.
// - `heldSource` (a raised receive low-water mark on `from`) is set only
//   while the direction waits for `to` with bytes in the pipe; that wait's
//   handler clears it before anything else, so no read from `from` ever
//   meets the raised mark.
// - `written` counts the bytes that reached `to`, by either path. It is
//   added to `counter` once, when the direction ends; an ended direction
//   holds nothing.
struct Way {
  tcp::socket* from = nullptr;
  tcp::socket* to = nullptr;
  std::atomic<int64_t>* counter = nullptr;
  const PipeSource* pipes = nullptr;
  int64_t written = 0;
  Unsent held;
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
    const Sent s = SendNow(dst(), p, n);
    written += int64_t(s.bytes);
    if (s.failed) return false;
    if (s.bytes < n) held.keep(p + s.bytes, n - s.bytes);
    return true;
  }

  Next flushHeld() {
    const Sent s = held.flush(dst());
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
      const ssize_t n = ::recv(src(), Scratch(), kBurst, MSG_DONTWAIT);
      if (n > 0) {
        if (!send(Scratch(), size_t(n))) return Next::End;
        if (!held.empty()) return Next::Write;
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
  Relay(std::shared_ptr<LocalTunnel> entry, tcp::socket local, tcp::socket data,
        const PipeSource& pipes)
      : entry_(std::move(entry)), local_(std::move(local)), data_(std::move(data)) {
    ways_[0].from = &data_;
    ways_[0].to = &local_;
    ways_[0].counter = &entry_->inBytes;
    ways_[1].from = &local_;
    ways_[1].to = &data_;
    ways_[1].counter = &entry_->outBytes;
    for (Way& x : ways_) x.pipes = &pipes;
  }

  void start() {
    window_.watch({local_.native_handle(), data_.native_handle()});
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
    if (!x.held.empty()) return waitWritable(w);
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
    x.held.clear();
    if (++ended_ < 2) return;
    CountEnd(*entry_);
    window_.unwatch();
    CloseQuietly(local_);
    CloseQuietly(data_);
  }

  std::shared_ptr<LocalTunnel> entry_;
  tcp::socket local_;
  tcp::socket data_;
  std::array<Way, 2> ways_;
  int ended_ = 0;
  WindowWatch window_;
};

}  // namespace

void StartRelay(std::shared_ptr<LocalTunnel> entry, tcp::socket local, tcp::socket data,
                const PipeSource& pipes) {
  std::make_shared<Relay>(std::move(entry), std::move(local), std::move(data), pipes)->start();
}

}  // namespace kestrune
