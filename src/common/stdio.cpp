#include "common/stdio.h"

#include <unistd.h>

#include <cerrno>

namespace kestrune {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view text) {
  writeAll(1, text);
}
void WriteStderr(std::string_view text) {
  writeAll(2, text);
}

}  // namespace kestrune
