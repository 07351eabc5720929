#include "client/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "client/pipe_pool.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A read that fills this much means more is queued: time to splice.
constexpr size_t kBurst = 16 * 1024;
// Upper bound of one splice into the pipe; the pipe's size caps it further.
constexpr size_t kSpliceChunk = 1 << 20;

// The copy path reads here and writes at once, without waiting in between,
// so one buffer per thread serves every connection.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kBurst]);
  return buf.get();
}

bool WouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}

class Direction {
 public:
  Direction(tcp::socket& from, tcp::socket& to) : from_(from), to_(to) {}

  asio::awaitable<int64_t> run() {
    boost::system::error_code ec;
    from_.native_non_blocking(true, ec);
    if (!ec) to_.native_non_blocking(true, ec);
    if (ec) co_return 0;
    bool bulk = false;
    for (;;) {
      if (bulk && canSplice_) {
        switch (co_await spliceUntilDrained()) {
          case Splice::Ended:
            co_return written_;
          case Splice::Unsupported:
            canSplice_ = false;
            continue;
          case Splice::Drained:
            bulk = false;
            if (!co_await wait(from_, tcp::socket::wait_read)) co_return written_;
            continue;
        }
      }
      const ssize_t n = ::recv(from_.native_handle(), Scratch(), kBurst, 0);
      if (n > 0) {
        if (!co_await sendAll(Scratch(), size_t(n))) co_return written_;
        bulk = size_t(n) == kBurst;
      } else if (n == 0) {
        co_return written_;
      } else if (WouldBlock(errno)) {
        if (!co_await wait(from_, tcp::socket::wait_read)) co_return written_;
      } else if (errno != EINTR) {
        co_return written_;
      }
    }
  }

 private:
  enum class Splice { Drained, Ended, Unsupported };

  asio::awaitable<bool> wait(tcp::socket& s, tcp::socket::wait_type w) {
    boost::system::error_code ec;
    co_await s.async_wait(w, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Writes all of p (which may be the thread's scratch buffer: whatever has
  // to wait for the peer is copied out before the first suspension).
  asio::awaitable<bool> sendAll(const char* p, size_t n) {
    std::vector<char> rest;
    while (n > 0) {
      const ssize_t m = ::send(to_.native_handle(), p, n, MSG_NOSIGNAL);
      if (m > 0) {
        written_ += m;
        p += m;
        n -= size_t(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m == 0 || !WouldBlock(errno)) co_return false;
      if (rest.empty()) {
        rest.assign(p, p + n);
        p = rest.data();
      }
      if (!co_await wait(to_, tcp::socket::wait_write)) co_return false;
    }
    co_return true;
  }

  // Splices until the source has nothing more queued (Drained), ends or
  // fails (Ended), or turns out not to splice (Unsupported: whatever was
  // already in the pipe has been delivered by copy).
  asio::awaitable<Splice> spliceUntilDrained() {
    KernelPipe pipe = AcquirePipe();
    if (!pipe) co_return Splice::Unsupported;
    size_t inPipe = 0;
    const Splice how = co_await spliceWith(pipe, inPipe);
    ReleasePipe(pipe, inPipe == 0);
    co_return how;
  }

  asio::awaitable<Splice> spliceWith(KernelPipe pipe, size_t& inPipe) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
      const ssize_t n =
          ::splice(from_.native_handle(), nullptr, pipe.wr, nullptr, kSpliceChunk, kFlags);
      if (n == 0) co_return Splice::Ended;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) co_return Splice::Drained;
        if (errno == EINVAL || errno == ENOSYS) co_return Splice::Unsupported;
        co_return Splice::Ended;
      }
      inPipe = size_t(n);
      while (inPipe > 0) {
        const ssize_t m = ::splice(pipe.rd, nullptr, to_.native_handle(), nullptr, inPipe, kFlags);
        if (m > 0) {
          written_ += m;
          inPipe -= size_t(m);
        } else if (m < 0 && errno == EINTR) {
          continue;
        } else if (m < 0 && WouldBlock(errno)) {
          if (!co_await wait(to_, tcp::socket::wait_write)) co_return Splice::Ended;
        } else if (m < 0 && (errno == EINVAL || errno == ENOSYS)) {
          if (!co_await flushByCopy(pipe, inPipe)) co_return Splice::Ended;
          co_return Splice::Unsupported;
        } else {
          co_return Splice::Ended;
        }
      }
    }
  }

  // The destination refused splice with bytes already in the pipe: hand
  // them over through user space.
  asio::awaitable<bool> flushByCopy(KernelPipe pipe, size_t& inPipe) {
    while (inPipe > 0) {
      const ssize_t n = ::read(pipe.rd, Scratch(), std::min(inPipe, kBurst));
      if (n <= 0) co_return false;
      inPipe -= size_t(n);
      if (!co_await sendAll(Scratch(), size_t(n))) co_return false;
    }
    co_return true;
  }

  tcp::socket& from_;
  tcp::socket& to_;
  int64_t written_ = 0;
  bool canSplice_ = true;
};

}  // namespace

asio::awaitable<int64_t> RelayOneWay(tcp::socket& from, tcp::socket& to) {
  Direction d(from, to);
  co_return co_await d.run();
}

}  // namespace kestrune
