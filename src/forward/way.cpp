#include "forward/way.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "forward/scratch.h"

namespace kestrune {

namespace {

static_assert(kBurst <= kScratchBytes);

bool SpliceUnsupported(int e) {
  return e == EINVAL || e == ENOSYS;
}

}  // namespace

bool Way::send(const char* p, size_t n) {
  const Sent s = SendNow(to, p, n);
  written += int64_t(s.bytes);
  if (s.failed) return false;
  if (s.bytes < n) held.keep(p + s.bytes, n - s.bytes);
  return true;
}

Next Way::flushHeld() {
  const Sent s = held.flush(to);
  written += int64_t(s.bytes);
  if (s.failed) return Next::End;
  return held.empty() ? Next::Read : Next::Write;
}

bool Way::takeOutOfPipe() {
  // move() reaches the pipe only with `held` empty, so taking its room discards nothing.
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

Next Way::flushPipe() {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  while (inPipe > 0) {
    const ssize_t m = ::splice(pipe.rd, nullptr, to, nullptr, inPipe, kFlags);
    if (m > 0) {
      written += m;
      inPipe -= size_t(m);
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else if (m < 0 && WouldBlock(errno)) {
      // The pipe still has bytes here, so it is the destination that would block.
      return Next::Write;
    } else if (m < 0 && SpliceUnsupported(errno)) {
      return takeOutOfPipe() ? flushHeld() : Next::End;
    } else {
      return Next::End;
    }
  }
  return Next::Read;
}

void Way::dropPipe() {
  if (pipe) pipes->release(pipe, inPipe == 0);
  pipe = {};
  inPipe = 0;
}

// An empty result sends move() round its loop again: to flush the filled pipe, to retry after a
// signal, or to copy now that `canSplice` is cleared.
std::optional<Next> Way::spliceIn() {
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
  // move() has emptied the pipe before this splice, so a would-block means the source has nothing
  // queued, not that the pipe is full.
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

Next Way::move() {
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
    // The copy path reads into the thread's scratch buffer and writes at
    // once, without waiting in between.
    char* buf = ThreadScratch();
    const ssize_t n = ::recv(from, buf, kBurst, MSG_DONTWAIT);
    if (n > 0) {
      if (!send(buf, size_t(n))) return Next::End;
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

}  // namespace kestrune
