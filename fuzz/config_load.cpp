// The configuration loader on arbitrary file contents. A file that loads
// must load again, unchanged, from what saving it writes.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "config/config.h"

using namespace kestrune;

namespace {

std::string tempPath() {
  char dir[] = "/tmp/kestrune-fuzz-config-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  return std::string(dir) + "/config.json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tempPath();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  LoadResult first = LoadConfig(path);
  if (!first.cfg) return 0;
  if (first.firstRun) __builtin_trap();
  std::string doc = ConfigDocument(*first.cfg);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << doc;
  }
  LoadResult again = LoadConfig(path);
  if (!again.cfg || ConfigDocument(*again.cfg) != doc) __builtin_trap();
  return 0;
}
