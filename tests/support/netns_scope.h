// Runs the calling thread inside a named network namespace for a while: a
// socket made or a process started meanwhile belongs to that namespace for
// the rest of its life.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace kestrune::test {

class InNetns {
 public:
  // An empty name leaves the thread where it is.
  explicit InNetns(const std::string& name) {
    if (name.empty()) return;
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) ::close(there);
    if (!ok) {
      if (home_ >= 0) ::close(home_);
      throw std::runtime_error("cannot enter network namespace " + name);
    }
  }
  ~InNetns() {
    if (home_ < 0) return;
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int home_ = -1;
};

}  // namespace kestrune::test
