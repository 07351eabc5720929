#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::test {

using namespace std::chrono_literals;

// An environment value that Process replaces by the device and inode of the
// pipe it gives the child as standard output ("dev:ino" in decimal, as
// systemd names the journal's stream in JOURNAL_STREAM).
inline constexpr const char* kStdoutIdentity = "{stdout-identity}";

// A child process with its standard output and error captured, for tests
// that run the real binaries.
class Process {
 public:
  // Starts `bin` with `args`; `env` entries ("K=V") are added to the
  // inherited environment (a value of kStdoutIdentity is filled in); `cwd`
  // is the working directory when not empty.
  Process(std::string bin, std::vector<std::string> args, std::vector<std::string> env = {},
          std::string cwd = "");
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until the captured output holds `needle`; false on timeout or when
  // the process ended without printing it.
  bool waitStdout(std::string_view needle, std::chrono::milliseconds limit = 10s);
  bool waitStderr(std::string_view needle, std::chrono::milliseconds limit = 10s);
  // Everything captured so far.
  std::string out() const;
  std::string err() const;
  // How many times `needle` occurs in standard output so far.
  size_t countStdout(std::string_view needle) const;

  // Stops reading the child's standard output until released: once the pipe
  // is full, the child's writes to it block.
  void holdStdout(bool hold);

  void signal(int sig);
  // Waits for the end; the exit status, 128 + signal number when killed by a
  // signal, or -1 on timeout.
  int wait(std::chrono::milliseconds limit = 10s);
  bool running();
  int pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh empty directory under the system's temp directory, removed with
// everything in it when the test process exits.
std::string MakeTempDir();
// A port on 127.0.0.1 that was free for TCP and UDP a moment ago. It lies
// below the kernel's range for outgoing connections, so the connections of
// tests running beside this one cannot take it before it is used.
int FreePort();
// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kestrune::test
