#include "app/notify_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrune {

namespace {

// A decimal number that fills the whole text; false otherwise.
bool parseNumber(const char* text, uint64_t& out) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && at == end;
}

}  // namespace

bool NotifySocketSend(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + len);
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the name is the bytes after the "@"
  } else {
    size += 1;  // the path's terminating zero
  }
  // Never waits: a service manager that does not read must not stall the
  // I/O thread that pings its watchdog.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&addr), size);
  ::close(fd);
  return sent == ssize_t(state.size());
}

std::chrono::microseconds NotifyWatchdogInterval() {
  uint64_t usec = 0, pid = 0;
  if (!parseNumber(std::getenv("WATCHDOG_USEC"), usec) || usec == 0) return {};
  const char* forPid = std::getenv("WATCHDOG_PID");
  if (forPid != nullptr && (!parseNumber(forPid, pid) || pid != uint64_t(::getpid()))) return {};
  return std::chrono::microseconds(usec);
}

}  // namespace kestrune
