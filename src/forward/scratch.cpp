#include "forward/scratch.h"

#include <memory>

namespace kestrune {

char* ThreadScratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kScratchBytes]);
  return buf.get();
}

}  // namespace kestrune
