#pragma once

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::test {

// A loopback listener that never answers a SYN: a socket filter that keeps
// nothing drops every packet that reaches it, so each dial to it waits out
// the dial's time limit. (A full accept queue is not enough: under a burst
// of dials the kernel still completes some handshakes.)
class NeverAnswers {
 public:
  NeverAnswers() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog filter{1, dropAll};
    ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~NeverAnswers() { ::close(fd_); }
  NeverAnswers(const NeverAnswers&) = delete;
  NeverAnswers& operator=(const NeverAnswers&) = delete;
  int port = 0;

 private:
  int fd_ = -1;
};

}  // namespace kestrune::test
