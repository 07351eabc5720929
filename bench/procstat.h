#pragma once

#include <cstdint>

namespace bench {

// CPU time (user + system, reaped children included) of a process, seconds;
// its live threads are counted to the nanosecond where the kernel keeps it.
double CpuSeconds(int pid);
// Resident set size in KiB, from /proc/<pid>/status.
int64_t RssKiB(int pid);
int Threads(int pid);
// Context switches of all the process's threads: each is one wake-up.
int64_t ContextSwitches(int pid);

}  // namespace bench
