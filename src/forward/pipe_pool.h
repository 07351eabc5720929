#pragma once

namespace kestrune {

// A kernel pipe used as the staging area of splice(2) between two sockets.
struct KernelPipe {
  int rd = -1;
  int wr = -1;
  int size = 0;  // its capacity in bytes: the most one splice can stage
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

// Where a relay gets its pipes and gives them back; both are called on the
// relay's own thread. Anything but the thread's pool is for tests of the
// relay's fallbacks: a pipe the kernel will not splice, or none at all.
struct PipeSource {
  KernelPipe (*acquire)();
  void (*release)(KernelPipe p, bool empty);
};
inline constexpr PipeSource kPooledPipes{AcquirePipe, ReleasePipe};

// The capacity this thread asks for its new pipes. It starts at the
// system's largest (/proc/sys/fs/pipe-max-size) capped at 1 MiB; a pipe
// whose resize the kernel refuses keeps the default size and still works.
void SetPipeBytes(int bytes);

}  // namespace kestrune
