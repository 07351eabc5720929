#pragma once

#include <string>
#include <vector>

namespace bench {

// A relay or client process the harness starts; ended (SIGTERM, then
// SIGKILL) and reaped when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Runs a command to its end, its output going to the file `log`; whether it
// exited with status 0.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log);

// A fresh directory under /tmp.
std::string TempDir();
void WriteFile(const std::string& path, const std::string& text);
// Waits until something accepts on 127.0.0.1:port (up to 5 s).
bool WaitListening(int port);

}  // namespace bench
