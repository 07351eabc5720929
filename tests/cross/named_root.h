// Names for a client that runs in a root of its own (a static build under
// the emulator, whose file lookups go to that root first): one name in the
// root's /etc/hosts and one that only a DNS server knows, both for
// 127.0.0.1. The DNS server answers on 127.0.0.1:53 of a network namespace
// of the test's own, so the process must be root and must not have started
// a thread yet; the root's files are removed again at the end.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::test {

class NamedRoot {
 public:
  static constexpr const char* kHostsName = "smoke-server.kestrune.test";
  static constexpr const char* kDnsName = "smoke-target.kestrune.test";

  // Empty `root`, or not root: nothing is set up and ok() is false.
  explicit NamedRoot(std::string root) : root_(std::move(root)) {
    if (root_.empty() || ::geteuid() != 0) return;
    if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp()) return;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tick{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    ::mkdir((root_ + "/etc").c_str(), 0755);
    write("hosts", std::string("127.0.0.1 ") + kHostsName + "\n");
    write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
    write("nsswitch.conf", "hosts: files dns\n");
    server_ = std::thread([this] { serve(); });
    ok_ = true;
  }
  ~NamedRoot() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) ::close(fd_);
    for (const auto& f : written_) ::unlink(f.c_str());
    if (!written_.empty()) ::rmdir((root_ + "/etc").c_str());
  }
  bool ok() const { return ok_; }
  int answered() const { return answered_; }

 private:
  bool loopbackUp() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return up;
  }
  void write(const std::string& name, const std::string& text) {
    const std::string path = root_ + "/etc/" + name;
    std::ofstream(path) << text;
    written_.push_back(path);
  }
  // Answers A questions for kDnsName with 127.0.0.1; any other question
  // for it gets no records, any other name "no such name".
  void serve() {
    std::vector<uint8_t> q(512);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      size_t i = 12;
      std::string name;
      while (i < size_t(n) && q[i] != 0) {
        const size_t label = q[i];
        if (i + 1 + label >= size_t(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&q[i + 1]), label);
        i += 1 + label;
      }
      if (i + 5 > size_t(n)) continue;
      const uint16_t type = uint16_t(q[i + 1] << 8 | q[i + 2]);
      const size_t questionEnd = i + 5;
      std::vector<uint8_t> a(q.begin(), q.begin() + questionEnd);
      const bool known = name == kDnsName;
      const bool record = known && type == 1;
      a[2] = 0x84 | (q[2] & 0x01);  // an authoritative answer, RD copied
      a[3] = known ? 0x00 : 0x03;   // NXDOMAIN for other names
      a[6] = 0, a[7] = record ? 1 : 0;
      a[8] = a[9] = a[10] = a[11] = 0;
      if (record) {
        const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        a.insert(a.end(), rr, rr + sizeof rr);
        ++answered_;
      }
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::string root_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::string> written_;
  std::thread server_;
};

}  // namespace kestrune::test
