#include "app/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/strfmt.h"

namespace kestrune {
namespace {

std::string workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::string exeDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return workingDir();
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return workingDir();
  return CleanPath(exe.substr(0, slash));
}

std::string ensureSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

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
  int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return Format("mkdir %s: %s", dir, std::strerror(err));
}

std::string SettleDataDir(const std::string& dirOption) {
  std::string dir = dirOption.empty() ? exeDir() : dirOption;
  if (!dir.empty() && dir.front() == '/') return CleanPath(dir);
  std::string wd = workingDir();
  if (wd.empty()) return dir;
  return JoinPath(wd, dir);
}

std::string LogDirFor(const std::string& dataDir, const std::string& logDir) {
  if (!logDir.empty() && logDir.front() == '/') return logDir;
  return JoinPath(dataDir, logDir);
}

}  // namespace kestrune
