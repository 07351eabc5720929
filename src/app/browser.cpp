#include "app/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>

#include "common/stdio.h"
#include "common/strfmt.h"

extern char** environ;

namespace kestrune {
namespace {

namespace asio = boost::asio;

// Without a graphical session xdg-open falls back to a text-mode browser,
// which on a service's standard output has no terminal to draw on.
bool desktopPresent() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The child must not inherit what this process changed for itself: the
// blocked stop signals of the pool threads and the ignored SIGPIPE. Its
// chatter (and that of the browser it starts) stays out of the client's
// output and the journal.
bool spawnOpener(const std::string& url, pid_t& pid) {
  posix_spawn_file_actions_t io;
  if (posix_spawn_file_actions_init(&io) != 0) return false;
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&io, 1, 2);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&io);
    return false;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  int rc = posix_spawnp(&pid, "xdg-open", &io, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&io);
  return rc == 0;
}

// Waits for the child's end through a process descriptor, without SIGCHLD,
// then collects its status so that no zombie is left behind.
asio::awaitable<void> reap(asio::posix::stream_descriptor child, pid_t pid) {
  boost::system::error_code ec;
  co_await child.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

void openBrowser(asio::any_io_executor ex, const std::string& url) {
  pid_t pid = 0;
  if (!desktopPresent() || !spawnOpener(url, pid)) {
    WriteStdout(Format("（自动打开浏览器失败，请手动访问 %s）\n", url));
    return;
  }
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // kernel without process descriptors: the child stays a zombie
  asio::co_spawn(ex, reap(asio::posix::stream_descriptor(ex, fd), pid), asio::detached);
}

void openBrowserLater(asio::any_io_executor ex, std::string url, std::chrono::milliseconds delay) {
  auto task = [](asio::any_io_executor ex, std::string url,
                 std::chrono::milliseconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(ex, delay);
    co_await timer.async_wait(asio::use_awaitable);
    openBrowser(ex, url);
  };
  asio::co_spawn(ex, task(ex, std::move(url), delay), asio::detached);
}

}  // namespace kestrune
