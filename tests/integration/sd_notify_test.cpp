// The client as a Type=notify service: what it tells the notification socket
// that systemd hands it, and that it runs the same without one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "support/process.h"

namespace kestrune::test {
namespace {

const char kTip[] = " [提示] 按 Ctrl+C 停止服务\n\n";

// A unix datagram socket in the place of systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // The next datagram, or "" when none comes within `limit`.
  std::string next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

std::unique_ptr<Process> startClient(const std::string& dir, std::vector<std::string> env) {
  std::string quiet = "KESTRUNE_QUIET=1";
  env.push_back(quiet);
  return std::make_unique<Process>(KESTRUNE_CLIENT_BIN,
                                   std::vector<std::string>{"-dir", dir, "-no-web"}, env);
}

// Every datagram that arrives within `span`, stopping early once `enough`
// have come.
std::vector<std::string> collect(NotifySocket& sock, std::chrono::milliseconds span,
                                 size_t enough = SIZE_MAX) {
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + span;
  for (auto now = std::chrono::steady_clock::now(); now < end && got.size() < enough;
       now = std::chrono::steady_clock::now()) {
    std::string msg =
        sock.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms);
    if (msg.empty()) break;
    got.push_back(msg);
  }
  return got;
}

TEST(SdNotify, ReadyThenWatchdogPingsThenStopping) {
  // WATCHDOG_USEC of 200 ms asks for a ping every 100 ms. Without it there
  // are none.
  ::unsetenv("WATCHDOG_USEC");  // in case the tests themselves run under systemd
  ::unsetenv("WATCHDOG_PID");
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    std::string dir = MakeTempDir();
    NotifySocket sock(dir + "/notify");
    ASSERT_TRUE(sock.ok());
    std::vector<std::string> env = {"NOTIFY_SOCKET=" + sock.path()};
    if (watched) env.push_back("WATCHDOG_USEC=200000");
    auto p = startClient(dir, env);

    EXPECT_EQ(sock.next(10s), "READY=1") << p->err();
    EXPECT_TRUE(p->waitStdout(kTip)) << p->out();
    // Watched: three pings, however long a busy machine takes for them; not
    // watched: none within a window that would hold a dozen.
    std::vector<std::string> pings = watched ? collect(sock, 15s, 3) : collect(sock, 1500ms);
    for (const auto& m : pings) EXPECT_EQ(m, "WATCHDOG=1");
    if (watched) {
      EXPECT_GE(pings.size(), 3u);
    } else {
      EXPECT_TRUE(pings.empty());
    }

    p->signal(SIGTERM);
    std::string msg = sock.next(5s);
    while (msg == "WATCHDOG=1") msg = sock.next(5s);
    EXPECT_EQ(msg, "STOPPING=1");
    EXPECT_EQ(p->wait(), 0) << p->err();
  }
}

// systemd hears of every reload, whether the file was taken or not, and the
// stop still works after it.
TEST(SdNotify, ReloadIsAnnounced) {
  ::unsetenv("WATCHDOG_USEC");
  std::string dir = MakeTempDir();
  NotifySocket sock(dir + "/notify");
  ASSERT_TRUE(sock.ok());
  auto p = startClient(dir, {"NOTIFY_SOCKET=" + sock.path()});
  ASSERT_EQ(sock.next(10s), "READY=1") << p->err();
  ASSERT_TRUE(p->waitStdout(kTip)) << p->out();
  const std::string lead = "RELOADING=1\nMONOTONIC_USEC=";
  for (const char* text : {"{}", "{\"controlPort\": "}) {
    SCOPED_TRACE(text);
    std::ofstream(dir + "/config.json", std::ios::trunc) << text;
    p->signal(SIGHUP);
    std::string reloading = sock.next(10s);
    ASSERT_EQ(reloading.rfind(lead, 0), 0u) << reloading;
    const std::string usec = reloading.substr(lead.size());
    EXPECT_FALSE(usec.empty());
    EXPECT_EQ(usec.find_first_not_of("0123456789"), std::string::npos) << usec;
    EXPECT_EQ(sock.next(10s), "READY=1");
  }
  p->signal(SIGTERM);
  EXPECT_EQ(sock.next(5s), "STOPPING=1");
  EXPECT_EQ(p->wait(), 0) << p->err();
}

TEST(SdNotify, RunsWithoutAManager) {
  // Unset, and set to a socket where nobody listens: start-up and the stop
  // go on as always.
  std::string dir = MakeTempDir();
  ::unsetenv("NOTIFY_SOCKET");
  std::vector<std::vector<std::string>> envs(2);
  envs[1] = {"NOTIFY_SOCKET=" + dir + "/nobody", "WATCHDOG_USEC=100000"};
  for (const auto& env : envs) {
    SCOPED_TRACE(env.empty() ? "unset" : env[0]);
    auto p = startClient(dir, env);
    ASSERT_TRUE(p->waitStdout(kTip)) << p->out() << p->err();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->err(), "");
  }
}

}  // namespace
}  // namespace kestrune::test
