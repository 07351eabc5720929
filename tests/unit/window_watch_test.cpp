#include "forward/window_watch.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTimeout{500};

// Watched sockets get this send timeout and keepalive.
Timing Liveness() {
  Timing t;
  t.forwardTimeout = kTimeout;
  t.keepIdle = 7s;
  return t;
}

// One whole pass over every list, now.
void CheckAll(const Timing& t) {
  for (WatchList& l : WatchList::All()) {
    while (!l.checkSlice(t, SIZE_MAX)) {
    }
  }
}

int Option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// A loopback connection whose sender has the send timeout and whose reader
// has stopped reading: the sender's bytes wait behind a closed window.
class PausedReader {
 public:
  PausedReader() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A small receive buffer closes the window outright instead of leaving
    // a sliver the sender would go on trickling into.
    int room = 4096;
    ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
    reader = ::accept(l, nullptr, nullptr);
    ::close(l);
    unsigned ms = unsigned(kTimeout.count());
    ::setsockopt(sender, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    fill();
  }
  ~PausedReader() {
    ::close(sender);
    ::close(reader);
  }

  // Writes until the sender's buffer takes no more.
  void fill() {
    std::vector<char> chunk(64 << 10, 'x');
    while (::send(sender, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  // Reads until the sender has nothing left to send.
  void drain() {
    std::vector<char> buf(1 << 20);
    for (auto until = Clock::now() + 5s; Clock::now() < until;) {
      int queued = 0;
      if (::ioctl(sender, SIOCOUTQ, &queued) != 0 || queued == 0) return;
      if (::recv(reader, buf.data(), buf.size(), MSG_DONTWAIT) <= 0)
        std::this_thread::sleep_for(1ms);
    }
  }
  bool alive() const {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    return ::getsockopt(sender, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
           ti.tcpi_state == TCP_ESTABLISHED;
  }
  unsigned timeout() const {
    unsigned ms = 0;
    socklen_t len = sizeof ms;
    ::getsockopt(sender, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len);
    return ms;
  }

  // Whether this system tells a socket's state the way the watch reads it;
  // user-mode emulation of another architecture does not pass these on.
  bool inspectable() const {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    int unsent = 0;
    return ::getsockopt(sender, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
           ::ioctl(sender, SIOCOUTQNSD, &unsent) == 0;
  }

  int sender = -1, reader = -1;
};

// The kernel cuts a connection whose peer keeps its window closed for the
// send timeout, although the peer answers every probe; a watched socket
// keeps it, and gets its timeout back once the reader goes on.
TEST(WindowWatch, PausedReaderKeepsItsConnection) {
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    PausedReader p;
    if (!p.inspectable()) GTEST_SKIP() << "TCP_INFO or SIOCOUTQNSD does not answer here";
    WindowWatch w;
    if (watched) w.watch({p.sender});
    for (auto until = Clock::now() + 5 * kTimeout; Clock::now() < until && p.alive();) {
      std::this_thread::sleep_for(kTimeout / 5);
      CheckAll(Liveness());
    }
    EXPECT_EQ(p.alive(), watched);
    if (!watched) continue;
    EXPECT_EQ(p.timeout(), 0u);
    p.drain();
    CheckAll(Liveness());
    EXPECT_EQ(p.timeout(), unsigned(kTimeout.count()));
  }
}

// A socket that is no longer watched is left alone.
TEST(WindowWatch, UnwatchedSocketIsLeftAlone) {
  PausedReader p;
  WindowWatch w;
  w.watch({p.sender, p.reader});
  w.unwatch();
  std::this_thread::sleep_for(kTimeout / 5);
  CheckAll(Liveness());
  EXPECT_EQ(p.timeout(), unsigned(kTimeout.count()));
  EXPECT_EQ(Option(p.reader, SOL_SOCKET, SO_KEEPALIVE), 0);
}

// A watched socket gets its keepalive and send timeout from the first check
// on, not before: connections that end sooner never pay for them.
TEST(WindowWatch, LivenessComesWithTheFirstCheck) {
  PausedReader p;
  WindowWatch w;
  w.watch({p.reader});
  EXPECT_EQ(Option(p.reader, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(Option(p.reader, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  CheckAll(Liveness());
  EXPECT_EQ(Option(p.reader, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Option(p.reader, IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(Option(p.reader, IPPROTO_TCP, TCP_USER_TIMEOUT), int(kTimeout.count()));
}

// A pass runs in slices over the calling thread's list: each slice checks
// as many connections as it is given and goes on where the last one stopped,
// a connection that ends in the middle of a pass is skipped safely, and one
// that starts in the middle waits for the next pass.
TEST(WindowWatch, APassRunsInSlicesAndToleratesStartsAndEnds) {
  std::vector<std::unique_ptr<PausedReader>> conns;
  std::vector<std::unique_ptr<WindowWatch>> watches;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<PausedReader>());
    watches.push_back(std::make_unique<WindowWatch>());
    watches.back()->watch({conns.back()->reader});
  }
  auto armed = [&] {
    int n = 0;
    for (auto& c : conns) n += Option(c->reader, SOL_SOCKET, SO_KEEPALIVE);
    return n;
  };
  WatchList& mine = WatchList::ThisThread();
  EXPECT_FALSE(mine.checkSlice(Liveness(), 2));
  EXPECT_EQ(armed(), 2);
  // The next to be checked ends; one more starts.
  watches[2]->unwatch();
  conns.push_back(std::make_unique<PausedReader>());
  watches.push_back(std::make_unique<WindowWatch>());
  watches.back()->watch({conns.back()->reader});
  EXPECT_FALSE(mine.checkSlice(Liveness(), 1));
  EXPECT_TRUE(mine.checkSlice(Liveness(), 2));
  EXPECT_EQ(armed(), 4);
  EXPECT_EQ(Option(conns[2]->reader, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(Option(conns.back()->reader, SOL_SOCKET, SO_KEEPALIVE), 0);
  // The next pass starts from the newest.
  EXPECT_FALSE(mine.checkSlice(Liveness(), 1));
  EXPECT_EQ(Option(conns.back()->reader, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_TRUE(mine.checkSlice(Liveness(), 100));
  watches.clear();
}

}  // namespace
}  // namespace kestrune
