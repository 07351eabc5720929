#pragma once

namespace kestrune {

// A kernel pipe used as the staging area of splice(2) between two sockets.
struct KernelPipe {
  int rd = -1;
  int wr = -1;
  explicit operator bool() const { return rd >= 0; }
};

// A pipe from this thread's small pool, or a fresh one; an empty KernelPipe
// when the system refuses (out of descriptors), so the caller copies instead.
// A pipe holds kernel pages only while it holds data, but it costs two
// descriptors: a connection takes one only while bulk data flows.
KernelPipe AcquirePipe();

// Gives a pipe back. An empty pipe returns to the pool (if there is room);
// one with bytes left in it is closed, so stale data never reaches another
// connection.
void ReleasePipe(KernelPipe p, bool empty);

}  // namespace kestrune
