#include "procstat.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

namespace {

// The number after `key` in a "Key:   value" file such as /proc/<pid>/status.
int64_t Field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return 0;
}

// The /proc directory of each thread of the process.
std::vector<std::string> TaskDirs(int pid) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    dirs.push_back(task.path().string());
  }
  return dirs;
}

// Nanoseconds on a CPU of the process's live threads, from the scheduler's
// own count (/proc/<pid>/task/<tid>/schedstat); -1 where it is not kept.
int64_t ThreadRunNanos(int pid) {
  int64_t sum = 0;
  bool any = false;
  for (const auto& dir : TaskDirs(pid)) {
    std::ifstream in(dir + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) {
      sum += ns;
      any = true;
    }
  }
  return any ? sum : -1;
}

// utime + stime of the process (its ended threads included) and cutime +
// cstime of its reaped children, in seconds, from /proc/<pid>/stat.
std::pair<double, double> TickSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(all.substr(close + 2));
  std::string skip;
  // Fields 3..13 come before utime (14), stime, cutime, cstime.
  for (int i = 3; i <= 13; ++i) rest >> skip;
  int64_t own = 0, children = 0, v = 0;
  for (int i = 0; i < 4 && rest >> v; ++i) (i < 2 ? own : children) += v;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  return {double(own) / tick, double(children) / tick};
}

}  // namespace

double CpuSeconds(int pid) {
  const auto [own, children] = TickSeconds(pid);
  // The scheduler counts in nanoseconds where the tick count moves in steps
  // of 10 ms, a few per cent of a gigabyte's relay time; reaped children
  // (socat's forks) only exist in the tick count.
  const int64_t ns = ThreadRunNanos(pid);
  return (ns >= 0 ? double(ns) / 1e9 : own) + children;
}

double TickCpuSeconds(int pid) {
  const auto [own, children] = TickSeconds(pid);
  return own + children;
}

int64_t RssKiB(int pid) {
  return Field("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

int Threads(int pid) {
  return int(Field("/proc/" + std::to_string(pid) + "/status", "Threads:"));
}

int64_t ContextSwitches(int pid) {
  int64_t sum = 0;
  for (const auto& dir : TaskDirs(pid)) {
    const std::string status = dir + "/status";
    sum += Field(status, "voluntary_ctxt_switches:") + Field(status, "nonvoluntary_ctxt_switches:");
  }
  return sum;
}

}  // namespace bench
