#include "app/notify_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "temp_files.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope, restoring what was there.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A datagram socket bound where NOTIFY_SOCKET will point: a path, or an
// abstract name when `at` starts with "@".
class Listener {
 public:
  explicit Listener(const std::string& at) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, at.data(), at.size());
    socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + at.size());
    if (at[0] == '@') a.sun_path[0] = '\0';
    ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0;
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Listener() { ::close(fd_); }
  std::string next() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<none>" : std::string(buf, size_t(n));
  }
  bool ok = false;

 private:
  int fd_ = -1;
};

// Each state arrives as one datagram, at a socket path or an abstract name;
// without a socket nothing is sent.
TEST(NotifySocket, StatesArriveAsDatagrams) {
  test::TempDir dir;
  const std::string path = (dir.path() / "notify").string();
  const std::string abstract = "@kestrune-notify-" + std::to_string(::getpid());
  for (const std::string& at : {path, abstract}) {
    SCOPED_TRACE(at);
    Listener l(at);
    ASSERT_TRUE(l.ok);
    Env socket("NOTIFY_SOCKET", at.c_str());
    EXPECT_TRUE(NotifySocketSend("READY=1"));
    EXPECT_TRUE(NotifySocketSend("RELOADING=1\nMONOTONIC_USEC=42"));
    EXPECT_EQ(l.next(), "READY=1");
    EXPECT_EQ(l.next(), "RELOADING=1\nMONOTONIC_USEC=42");
  }
  for (const char* at : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    Env socket("NOTIFY_SOCKET", at);
    EXPECT_FALSE(NotifySocketSend("READY=1"));
  }
}

TEST(NotifySocket, WatchdogIntervalForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* usec;
    const char* pid;
    std::chrono::microseconds want;
  } cases[] = {
      {"30000000", nullptr, 30s}, {"30000000", self.c_str(), 30s},
      {"30000000", "1", 0s},      {nullptr, nullptr, 0s},
      {"0", nullptr, 0s},         {"30s", nullptr, 0s},
      {"30000000", "x1", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "-") + " " + (c.pid ? c.pid : "-"));
    Env usec("WATCHDOG_USEC", c.usec);
    Env pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(NotifyWatchdogInterval(), c.want);
  }
}

}  // namespace
}  // namespace kestrune
