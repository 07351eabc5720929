#include "client/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace kestrune {

namespace {

// Pipes idle in a thread's pool; enough for the bulk transfers one thread
// drives at the same time.
constexpr size_t kPoolSize = 8;
// A larger pipe moves more per splice call; the kernel caps it at
// /proc/sys/fs/pipe-max-size and keeps the default when it refuses.
constexpr int kPipeBytes = 256 * 1024;

void Close(KernelPipe p) {
  ::close(p.rd);
  ::close(p.wr);
}

struct Pool {
  std::vector<KernelPipe> idle;
  ~Pool() {
    for (auto p : idle) Close(p);
  }
};

thread_local Pool pool;

}  // namespace

KernelPipe AcquirePipe() {
  if (!pool.idle.empty()) {
    KernelPipe p = pool.idle.back();
    pool.idle.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
  return {fds[0], fds[1]};
}

void ReleasePipe(KernelPipe p, bool empty) {
  if (!p) return;
  if (empty && pool.idle.size() < kPoolSize) {
    pool.idle.push_back(p);
  } else {
    Close(p);
  }
}

}  // namespace kestrune
