#include "common/files.h"

#include <sys/stat.h>

#include <cerrno>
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
  int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return Format("mkdir %s: %s", dir, std::strerror(err));
}

}  // namespace kestrune
