/*
 * Creates directory paths and reads short number lists through plain POSIX calls.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/strfmt.h"

namespace kestrune {

Error MakeDirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Format("mkdir %s: %s", dir, std::strerror(ENOTDIR));
  }
  // Parents first; their failures show up in the last mkdir.
  for (size_t i = dir.find('/', 1); i != std::string::npos; i = dir.find('/', i + 1)) {
    ::mkdir(dir.substr(0, i).c_str(), mode);
  }
  if (::mkdir(dir.c_str(), mode) == 0) return std::nullopt;
  // Saved at once, because the stat below can overwrite errno.
  int err = errno;
  // The directory may exist by now: another process made it, or dir ends in a slash and the loop
  // already did.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return Format("mkdir %s: %s", dir, std::strerror(err));
}

std::vector<int64_t> ReadNumbers(const char* path, size_t most) {
  std::vector<int64_t> out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[256];
  // A single read, one byte short of the buffer to leave room for the terminator; numbers past
  // byte 255 are not seen.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return out;
  buf[n] = 0;
  for (char* p = buf; out.size() < most;) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    // Stops at the first text that is no number or overflows: "12 34 x" gives 12 and 34.
    if (end == p || errno != 0) break;
    out.push_back(v);
    p = end;
  }
  return out;
}

}  // namespace kestrune
