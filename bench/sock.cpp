/*
 * Thin wrappers over IPv4 loopback sockets for the harness. Opening functions return a descriptor
 * the caller must close, or -1, and mark it close-on-exec so that programs started later do not
 * inherit it. TCP connections, dialled or accepted, get TCP_NODELAY, and UDP sockets a receive
 * buffer of chosen size. The transfer functions loop until everything has moved, reporting failure
 * as false.
 */
#include "sock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bench {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// port goes in and out: 0 asks the kernel for a free one, and getsockname() reads back the number
// it chose. On failure port is left as it was.
int BoundSocket(int type, int& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int Connected(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The echo service and the sender keep up to a window of datagrams in
// flight; with the default receive buffer a burst of 1400-byte datagrams
// overflows it and the harness, not the relay, loses them.
int WithUDPRoom(int fd) {
  if (fd >= 0) {
    int bytes = kUDPRoom;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return fd;
}

}  // namespace

int ListenTCP(int& port) {
  int fd = BoundSocket(SOCK_STREAM, port);
  if (fd >= 0 && ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTCP(int port) {
  int fd = Connected(SOCK_STREAM, port);
  if (fd >= 0) SetNoDelay(fd);
  return fd;
}

int FreePort() {
  int port = 0;
  CloseFd(ListenTCP(port));
  return port;
}

int AcceptTCP(int listener) {
  int fd;
  // A signal that interrupts the wait is not a failure, so the call is repeated.
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) SetNoDelay(fd);
  return fd;
}

int BindUDP(int& port) {
  return WithUDPRoom(BoundSocket(SOCK_DGRAM, port));
}

int ConnectUDP(int port) {
  return WithUDPRoom(Connected(SOCK_DGRAM, port));
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto c = static_cast<const char*>(p);
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the process; now it returns false.
    ssize_t m = ::send(fd, c, n, MSG_NOSIGNAL);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return false;
    c += m;
    n -= size_t(m);
  }
  return true;
}

bool ReadExact(int fd, void* p, size_t n) {
  auto c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t m = ::read(fd, c, n);
    if (m < 0 && errno == EINTR) continue;
    // Zero means the peer closed early. That, an error or an expired receive timeout fails the
    // read, though part of the buffer may already be filled.
    if (m <= 0) return false;
    c += m;
    n -= size_t(m);
  }
  return true;
}

// Reads byte by byte so that nothing beyond the newline is taken from the socket and a following
// ReadExact() starts in the right place. A carriage return stays in the line.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char ch;
  while (ReadExact(fd, &ch, 1)) {
    if (ch == '\n') return true;
    line += ch;
  }
  return false;
}

// Turns off Nagle's algorithm, which could hold back small writes and distort the latencies.
void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Accepts -1, so the result of a failed open can be passed straight in.
void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

void RaiseFiles(long n) {
  rlimit rl{rlim_t(n), rlim_t(n)};
  // Raising the hard limit needs privilege. When it is refused, the soft limit goes up to the
  // existing hard one: asking for 65536 under a hard limit of 4096 gives 4096.
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0 && ::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

long FileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return long(rl.rlim_cur);
}

}  // namespace bench
