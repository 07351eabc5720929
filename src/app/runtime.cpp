/*
 * Splits the process between detached threads that run the io_context and a main thread that waits
 * in sigwait. Both sides use the same signal set, because a stop signal left unblocked in some
 * thread could end the process there instead of reaching the waiter.
 */
#include "app/runtime.h"

#include <pthread.h>

#include <csignal>
#include <exception>
#include <thread>

namespace kestrune {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void runForever(boost::asio::io_context& io,
                const std::function<void(const std::string&)>& report) {
  for (;;) {
    try {
      // An exception from a handler leaves the io_context unstopped, so run() can be called again
      // without restart().
      io.run();
      return;
    } catch (const std::exception& e) {
      report(e.what());
    }
  }
}

}  // namespace

void StartThreadPool(boost::asio::io_context& io, std::function<void(const std::string&)> report) {
  const int n = IoThreadCount();
  sigset_t set = stopSignals(), old;
  pthread_sigmask(SIG_BLOCK, &set, &old);  // inherited by the new threads
  for (int i = 0; i < n; ++i) {
    std::thread([&io, report] { runForever(io, report); }).detach();
  }
  // The caller gets its own mask back, so Ctrl+C still works during start-up, until
  // BlockStopSignals.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace kestrune
