#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::test {

// A loopback listener that never accepts, with its one place in the accept
// queue taken: the kernel drops every further SYN, so each dial to it waits
// out the dial's time limit.
class NeverAnswers {
 public:
  NeverAnswers() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int& f : fillers_) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), len);
    }
  }
  ~NeverAnswers() {
    for (int f : fillers_) ::close(f);
    ::close(fd_);
  }
  NeverAnswers(const NeverAnswers&) = delete;
  NeverAnswers& operator=(const NeverAnswers&) = delete;
  int port = 0;

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
};

}  // namespace kestrune::test
