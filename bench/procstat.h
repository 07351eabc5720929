#pragma once

#include <cstdint>

namespace bench {

// CPU time (user + system, reaped children included) of a process, seconds;
// its live threads are counted to the nanosecond where the kernel keeps it.
double CpuSeconds(int pid);
// The same from the kernel's tick counts alone: coarser (10 ms steps), but
// with the threads that have ended, for a process that runs a thread per
// connection.
double TickCpuSeconds(int pid);
// Resident set size in KiB, from /proc/<pid>/status.
int64_t RssKiB(int pid);
int Threads(int pid);
// Context switches of all the process's threads: each is one wake-up.
int64_t ContextSwitches(int pid);

}  // namespace bench
