#include "common/io_threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kestrune {

namespace {

// The processors this process may run on: a container's CPU set or a
// service's CPUAffinity= leave fewer than the machine has.
unsigned UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return unsigned(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

int IoThreadCount() {
  return int(std::clamp(UsableProcessors() / 2, 1u, 4u));
}

}  // namespace kestrune
