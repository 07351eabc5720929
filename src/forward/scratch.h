#pragma once

#include <cstddef>

namespace kestrune {

// One buffer per I/O thread for bytes that pass straight through a relay:
// read into it and written on at once, never kept across an event, so every
// relay of the thread, plain or TLS, shares it.
inline constexpr size_t kScratchBytes = 64 * 1024;
char* ThreadScratch();

}  // namespace kestrune
