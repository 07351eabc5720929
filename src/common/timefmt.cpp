/*
 * Reads the system clock and formats local time with localtime_r, which fills the caller's own tm,
 * so concurrent calls share no result buffer.
 */
#include "common/timefmt.h"

#include <chrono>

namespace kestrune {

std::string LocalTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string NowText() {
  return LocalTimeText(std::time(nullptr));
}

int64_t UnixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kestrune
