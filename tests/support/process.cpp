#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrune::test {

struct Process::Impl {
  pid_t pid = -1;
  int status = -1;  // set once reaped
  int outFd = -1, errFd = -1;
  int stopPipe[2] = {-1, -1};  // wakes the reader when the child's output never closes
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool outClosed = false, errClosed = false;
  std::atomic<bool> holdOut{false};
  std::thread reader;

  void readLoop() {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    char buf[8192];
    int open = 2;
    while (open > 0) {
      // While held, the child's standard output fills up like a pipe nobody
      // reads; the short poll notices the release.
      fds[0].events = holdOut ? 0 : POLLIN;
      if (::poll(fds, 3, 50) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lk(mu);
        if (n > 0) {
          (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          (i == 0 ? outFd : errFd) = -1;
          fds[i].fd = -1;
          (i == 0 ? outClosed : errClosed) = true;
          --open;
        }
        cv.notify_all();
      }
    }
  }

  bool waitFor(std::string Impl::*which, bool Impl::*closed, std::string_view needle,
               std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      return (this->*which).find(needle) != std::string::npos || this->*closed;
    }) && (this->*which).find(needle) != std::string::npos;
  }
};

Process::Process(std::string bin, std::vector<std::string> args, std::vector<std::string> env,
                 std::string cwd)
    : impl_(std::make_unique<Impl>()) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      ::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envAll;
  for (char** e = environ; *e; ++e) envAll.emplace_back(*e);
  for (auto& kv : env) {
    std::string key = kv.substr(0, kv.find('=') + 1);
    if (kv.substr(key.size()) == kStdoutIdentity) {
      struct stat st {};
      ::fstat(outPipe[1], &st);
      kv = key + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    std::erase_if(envAll, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    envAll.push_back(kv);
  }
  std::vector<char*> argv{bin.data()}, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envAll) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  impl_->pid = pid;
  impl_->outFd = outPipe[0];
  impl_->errFd = errPipe[0];
  impl_->reader = std::thread([impl = impl_.get()] { impl->readLoop(); });
}

Process::~Process() {
  if (running()) {
    ::kill(impl_->pid, SIGKILL);
    wait(5s);
  }
  if (impl_->reader.joinable()) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->stopPipe[1], &c, 1);
    impl_->reader.join();
  }
  for (int fd : {impl_->outFd, impl_->errFd, impl_->stopPipe[0], impl_->stopPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::holdStdout(bool hold) {
  impl_->holdOut = hold;
}

bool Process::waitStdout(std::string_view needle, std::chrono::milliseconds limit) {
  return impl_->waitFor(&Impl::out, &Impl::outClosed, needle, limit);
}

bool Process::waitStderr(std::string_view needle, std::chrono::milliseconds limit) {
  return impl_->waitFor(&Impl::err, &Impl::errClosed, needle, limit);
}

std::string Process::out() const {
  std::lock_guard lk(impl_->mu);
  return impl_->out;
}

std::string Process::err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

size_t Process::countStdout(std::string_view needle) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (size_t pos = impl_->out.find(needle); pos != std::string::npos;
       pos = impl_->out.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

void Process::signal(int sig) {
  if (impl_->status < 0) ::kill(impl_->pid, sig);
}

int Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  // The status is final; let the reader drain what the child left in its pipes.
  if (impl_->reader.joinable()) {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait_for(lk, 2s, [&] { return impl_->outClosed && impl_->errClosed; });
  }
  return impl_->status;
}

bool Process::running() {
  if (impl_->status >= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
  if (r == impl_->pid) {
    impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::pid() const {
  return impl_->pid;
}

namespace {

// Directories made for a test go away when its process exits.
struct TempDirs {
  std::mutex mu;
  std::vector<std::string> dirs;
  ~TempDirs() {
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};

TempDirs& tempDirs() {
  static TempDirs all;
  return all;
}

}  // namespace

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  TempDirs& all = tempDirs();
  std::lock_guard lk(all.mu);
  all.dirs.push_back(tmpl);
  return tmpl;
}

namespace {

// Binds a fresh socket of `type` to 127.0.0.1:port (0: one the kernel
// picks) and closes it; the port it had, or 0 when the bind failed.
int BindOnce(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  socklen_t len = sizeof addr;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

// Keeps `port` for this process against the test processes running beside
// it, which pick at random from the same range: a port free when picked can
// otherwise be picked and taken by another test before this one's client
// listens on it. The claim is an abstract unix socket named after the port,
// held until the process ends; nothing is left behind.
bool Claim(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "kestrune-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;
  ::close(fd);
  return false;
}

}  // namespace

int FreePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // Random, so that tests started together do not try the same ports.
  thread_local std::mt19937 pick(std::random_device{}());
  constexpr int kFirst = 10000;
  if (low > kFirst + 1000) {
    std::uniform_int_distribution<int> below(kFirst, low - 1);
    for (int i = 0; i < 200; ++i) {
      const int port = below(pick);
      if (BindOnce(SOCK_STREAM, port) && BindOnce(SOCK_DGRAM, port) && Claim(port)) return port;
    }
  }
  // No room below the range: one the kernel picks from it.
  return BindOnce(SOCK_STREAM, 0);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace kestrune::test
