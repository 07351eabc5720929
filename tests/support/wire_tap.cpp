/*
 * An acceptor thread takes connections on a loopback port chosen by the kernel and starts one
 * relay thread for each, which connects to the target and copies bytes both ways until both
 * directions have ended. The kept bytes, the open sockets and the list of relays are shared under
 * one mutex. Teardown depends on its order: wake the polls, join the acceptor so that no relay can
 * be added, shut the open sockets down, then join the relays.
 */
#include "support/wire_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kestrune::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a peer
// that has gone into a false result instead of a SIGPIPE, which would end the test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

WireTap::WireTap(int target, size_t keep) : target_(target), keep_(keep) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the wire tap cannot listen");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WireTap::~WireTap() {
  ::close(stop_[1]);  // every poll sees the hang-up
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // A relay blocked in a send to a peer that reads nothing wakes up too.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, because a relay needs it to finish.
  for (auto& t : relays_) t.join();
  ::close(stop_[0]);
  ::close(listener_);
}

std::vector<std::string> WireTap::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

void WireTap::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lk(mu_);
    sent_.emplace_back();
    open_.push_back(client);
    relays_.emplace_back([this, index = sent_.size() - 1, client] { relay(index, client); });
  }
}

void WireTap::relay(size_t index, int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(target_);
  {
    std::lock_guard lk(mu_);
    open_.push_back(server);
  }
  if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    // Each direction runs until its end of stream, which is passed on as
    // one; an error ends both.
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    char buf[16384];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      bool failed = false;
      for (int i = 0; i < 2 && !failed; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const int from = i == 0 ? client : server, to_fd = i == 0 ? server : client;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = true;
        } else if (n == 0) {
          ::shutdown(to_fd, SHUT_WR);
          // poll skips a negative descriptor and reports no events for it, so the other direction
          // goes on alone.
          fds[i].fd = -1;
        } else {
          if (i == 0) {
            std::lock_guard lk(mu_);
            // Looked up again under the lock for each read, since a later accept may move the
            // strings as the vector grows.
            std::string& kept = sent_[index];
            // Only the room left is filled: with a limit of 10 and 8 bytes kept, a read of 5 adds
            // 2. All 5 are still relayed.
            kept.append(buf, std::min(size_t(n), keep_ - std::min(keep_, kept.size())));
          }
          failed = !SendAll(to_fd, buf, size_t(n));
        }
      }
      if (failed) break;
    }
  }
  std::lock_guard lk(mu_);
  // Taken off the list before closing, under the same lock, so the destructor cannot shut down a
  // descriptor number that has since been given to something else.
  std::erase_if(open_, [&](int fd) { return fd == client || fd == server; });
  ::close(client);
  if (server >= 0) ::close(server);
}

}  // namespace kestrune::test
