/*
 * Takes a non-blocking exclusive flock in the data directory and leaves the descriptor open, since
 * closing it would drop the claim; the process id in the file serves only the refusal text.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/paths.h"
#include "common/strfmt.h"
#include "common/text.h"

namespace kestrune {

Error LockDataDir(const std::string& dir) {
  std::string path = JoinPath(dir, ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string pid = TrimBlanks(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    return Format("数据目录已被另一个 kestrune-client 使用：%s（pid %s）", dir,
                  pid.empty() ? "?" : pid);
  }
  // Written only once the lock is held, so a refused process never wipes the holder's id.
  // Truncating first removes the tail of a longer old one.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::nullopt;  // fd stays open for the life of the process
}

}  // namespace kestrune
