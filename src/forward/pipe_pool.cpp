#include "forward/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/files.h"

namespace kestrune {

namespace {

// Pipes idle in a thread's pool; enough for the bulk transfers one thread
// drives at the same time.
constexpr size_t kPoolSize = 8;
// One splice moves at most what the pipe holds: a pipe this large lets a
// socket hand over everything it has queued in one call.
constexpr int kMostPipeBytes = 1 << 20;

long ReadProcLong(const char* path, long fallback) {
  const std::vector<int64_t> v = ReadNumbers(path, 1);
  return v.empty() ? fallback : static_cast<long>(v[0]);
}

// Large pipes count against the user's pipe page budget; beyond half of it
// new pipes keep the default size, so other programs of the user (and the
// client itself) still get pipes.
int LargePipeBudget() {
  static const int budget = [] {
    const long pages = ReadProcLong("/proc/sys/fs/pipe-user-pages-soft", 16384);
    const long perPipe = std::max<long>(1, kMostPipeBytes / 4096);
    return int(std::max<long>(2, pages / 2 / perPipe));
  }();
  return budget;
}

std::atomic<int> largePipes{0};

int SystemPipeBytes() {
  static const int bytes =
      int(std::min<long>(ReadProcLong("/proc/sys/fs/pipe-max-size", 0), kMostPipeBytes));
  return bytes;
}

void Close(KernelPipe p) {
  ::close(p.rd);
  ::close(p.wr);
}

struct Pool {
  std::vector<KernelPipe> idle;
  int wanted = SystemPipeBytes();
  ~Pool() {
    for (auto p : idle) Release(p);
  }
  static void Release(KernelPipe p) {
    if (p.size > kDefault) largePipes.fetch_sub(1);
    Close(p);
  }
  static constexpr int kDefault = 64 * 1024;
};

thread_local Pool pool;

// A fresh pipe at the wanted size when the budget allows it and the kernel
// agrees, otherwise at whatever size the kernel gave it. Pipes above the
// default size are the ones counted against the budget.
KernelPipe OpenPipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  KernelPipe p{fds[0], fds[1], Pool::kDefault};
  if (const int now = ::fcntl(fds[1], F_GETPIPE_SZ); now > 0) p.size = now;
  if (pool.wanted <= p.size) return p;
  if (largePipes.fetch_add(1) >= LargePipeBudget()) {
    largePipes.fetch_sub(1);
    return p;
  }
  const int got = ::fcntl(fds[1], F_SETPIPE_SZ, pool.wanted);
  if (got > p.size) p.size = got;
  if (p.size <= Pool::kDefault) largePipes.fetch_sub(1);
  return p;
}

}  // namespace

KernelPipe AcquirePipe() {
  if (!pool.idle.empty()) {
    KernelPipe p = pool.idle.back();
    pool.idle.pop_back();
    return p;
  }
  return OpenPipe();
}

void ReleasePipe(KernelPipe p, bool empty) {
  if (!p) return;
  if (empty && pool.idle.size() < kPoolSize) {
    pool.idle.push_back(p);
  } else {
    Pool::Release(p);
  }
}

void SetPipeBytes(int bytes) {
  pool.wanted = bytes;
}

}  // namespace kestrune
