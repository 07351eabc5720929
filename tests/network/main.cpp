// The network tests' entry: before the tests, what killed runs left behind
// is swept away; an interrupted run removes its own namespaces on the way
// out (a run killed outright is swept by the next one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lab.h"

namespace {

std::string sweepOwn;  // made before the handlers are installed

extern "C" void onStop(int sig) {
  const pid_t p = ::fork();
  if (p == 0) {
    ::execl("/bin/sh", "sh", "-c", sweepOwn.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (p > 0) ::waitpid(p, nullptr, 0);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (::geteuid() == 0) kestrune::test::SweepLeftovers(0);
  const std::string own = "kn" + std::to_string(::getpid()) + "-";
  sweepOwn = "for n in $(ip netns list | awk '{print $1}' | grep '^" + own +
             "'); do for p in $(ip netns pids $n); do kill -9 $p; done; ip netns del $n; done; "
             "rm -rf /etc/netns/" +
             own + "*";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, onStop);
  return RUN_ALL_TESTS();
}
