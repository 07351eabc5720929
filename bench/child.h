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

// A fresh directory under /tmp.
std::string TempDir();
void WriteFile(const std::string& path, const std::string& text);
// Waits until something accepts on 127.0.0.1:port (up to 5 s).
bool WaitListening(int port);

}  // namespace bench
