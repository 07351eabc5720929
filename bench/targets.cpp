/*
 * Runs four loopback services for as long as one object lives, each on a thread of its own. Sink
 * and source pass accepted connections to detached threads, the TCP echo serves its connections
 * from a single epoll loop, and the UDP echo answers from one socket. The sockets are opened
 * before the threads start, and closed after they are joined.
 */
#include "targets.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "sock.h"

namespace bench {

namespace {

constexpr size_t kChunk = 1 << 20;

// Runs `fn(fd)` for every accepted connection on a thread of its own until
// the listener is shut down.
template <class Fn>
void AcceptLoop(int listener, Fn fn) {
  for (;;) {
    int fd = AcceptTCP(listener);
    if (fd < 0) return;
    // The wrapper closes fd once fn returns, so handlers must not. ~Targets does not join these
    // detached threads, so a handler may not use `this`: the source captures its byte count and a
    // shared_ptr instead.
    std::thread([fd, fn] {
      fn(fd);
      CloseFd(fd);
    }).detach();
  }
}

}  // namespace

Targets::Targets(uint64_t sourceBytes) : sourceBytes_(sourceBytes) {
  sinkFd_ = ListenTCP(sinkPort);
  sourceFd_ = ListenTCP(sourcePort);
  echoFd_ = ListenTCP(echoPort);
  udpFd_ = BindUDP(udpPort);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  threads_.emplace_back([this] { serveSink(); });
  threads_.emplace_back([this] { serveSource(); });
  threads_.emplace_back([this] { serveEcho(); });
  threads_.emplace_back([this] { serveUDP(); });
}

Targets::~Targets() {
  // stop_ is set first so that a thread woken by the shutdown or the eventfd finds it true.
  // Closing before the joins could let a descriptor number be reused under a running thread.
  stop_ = true;
  for (int fd : {sinkFd_, sourceFd_, echoFd_, udpFd_}) ::shutdown(fd, SHUT_RDWR);
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  for (auto& t : threads_) t.join();
  for (int fd : {sinkFd_, sourceFd_, echoFd_, udpFd_, wakeFd_}) CloseFd(fd);
}

void Targets::serveSink() {
  AcceptLoop(sinkFd_, [](int fd) {
    auto buf = std::make_unique<char[]>(kChunk);
    while (::read(fd, buf.get(), kChunk) > 0) {
    }
  });
}

void Targets::serveSource() {
  // One pattern for every connection, filled once.
  auto pattern = std::make_shared<std::vector<char>>(kChunk);
  for (size_t i = 0; i < kChunk; ++i) (*pattern)[i] = char(i);
  AcceptLoop(sourceFd_, [n = sourceBytes_, pattern](int fd) {
    for (uint64_t left = n; left > 0;) {
      // 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB; a count of 0 just closes.
      size_t step = left < kChunk ? size_t(left) : kChunk;
      if (!WriteAll(fd, pattern->data(), step)) return;
      left -= step;
    }
  });
}

// Level-triggered epoll on one thread: cheap for ten thousand idle
// connections and quick for ping-pong.
void Targets::serveEcho() {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = echoFd_}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, echoFd_, &ev);
  ev.data.fd = wakeFd_;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd_, &ev);
  std::vector<epoll_event> events(256);
  auto buf = std::make_unique<char[]>(65536);
  while (!stop_) {
    int n = ::epoll_wait(ep, events.data(), int(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      // Left unread on purpose: it only ends the wait, and the loop condition then sees stop_.
      if (fd == wakeFd_) continue;
      if (fd == echoFd_) {
        int c = AcceptTCP(echoFd_);
        if (c < 0) continue;
        epoll_event cev{EPOLLIN, {.fd = c}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      ssize_t m = ::read(fd, buf.get(), 65536);
      if (m <= 0 || !WriteAll(fd, buf.get(), size_t(m))) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        CloseFd(fd);
      }
    }
  }
  CloseFd(ep);
}

void Targets::serveUDP() {
  auto buf = std::make_unique<char[]>(65536);
  while (!stop_) {
    sockaddr_storage from{};
    // recvfrom overwrites len with the sender's address size, so it is reset for each datagram.
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udpFd_, buf.get(), 65536, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (stop_) return;
      continue;
    }
    ::sendto(udpFd_, buf.get(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace bench
