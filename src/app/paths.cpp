/*
 * Works out where the client keeps its files. SettleDataDir turns the -dir value into the base
 * directory, with exeDir and the working directory to fall back on, and LogDirFor places a
 * relative log directory under that base. A directory that cannot be found travels on as empty
 * text, not as an error.
 */
#include "app/paths.h"

#include <unistd.h>

#include <climits>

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
  // readlink adds no terminating zero and cuts a long path silently, so a result that fills the
  // buffer may be incomplete and is not used.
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
