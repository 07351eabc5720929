#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "forward/pipe_pool.h"
#include "forward/socket_send.h"

namespace kestrune {

// A read that fills this much means more is queued: time to splice.
inline constexpr size_t kBurst = 16 * 1024;
// What an idle direction waits with on the reactor: a receive into this
// many bytes of its own. A message that fits is passed on with no further
// read, and the reactor keeps such a receive queued without a system call.
inline constexpr size_t kSmall = 128;

// What a direction waits for next.
enum class Next { Read, Write, End };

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
  bool send(const char* p, size_t n);
  Next flushHeld();
  // The destination refused splice with bytes already in the pipe: they go
  // on through user space.
  bool takeOutOfPipe();
  Next flushPipe();
  void dropPipe();
  // One splice from the source into the pipe. Read when the source has
  // nothing queued (the pipe then goes back to the pool), End at its end.
  std::optional<Next> spliceIn();
  // Moves what there is until a call would block or the direction ends.
  Next move();
};

}  // namespace kestrune
