/*
 * Starts the benchmark's processes, ends them, and prepares what they need on disk. A Child runs
 * in the background from construction to destruction, while RunToEnd blocks until its command
 * exits. Since a spawn returns before the new process is ready, a caller follows it with
 * WaitListening on a port that process opens.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "sock.h"

extern char** environ;

namespace bench {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The caller's entries go before the inherited ones, so a lookup that stops at the first match
  // finds the caller's value.
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  // Pointers are taken only once envStore is complete; growing it further could move the strings
  // they point to.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The children's own output would garble the report.
  posix_spawn_file_actions_t io;
  ::posix_spawn_file_actions_init(&io);
  ::posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  if (::posix_spawnp(&pid_, args[0], &io, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  ::posix_spawn_file_actions_destroy(&io);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about 1 s (50 times 20 ms) for a normal exit before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t io;
  ::posix_spawn_file_actions_init(&io);
  ::posix_spawn_file_actions_addopen(&io, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::posix_spawn_file_actions_adddup2(&io, 1, 2);
  pid_t pid = -1;
  const bool spawned = ::posix_spawnp(&pid, args[0], &io, nullptr, args.data(), environ) == 0;
  ::posix_spawn_file_actions_destroy(&io);
  int status = 0;
  // Death by a signal counts as failure too, not only a nonzero status.
  return spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string TempDir() {
  char tmpl[] = "/tmp/kestrune-bench-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "/tmp";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

bool WaitListening(int port) {
  for (int i = 0; i < 250; ++i) {
    int fd = ConnectTCP(port);
    if (fd >= 0) {
      CloseFd(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace bench
