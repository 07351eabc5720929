/*
 * Halves the processor count within bounds; an unknown count, reported as 0, gives 1.
 */
#include "common/io_threads.h"

#include <algorithm>
#include <thread>

namespace kestrune {

int IoThreadCount() {
  return int(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
}

}  // namespace kestrune
