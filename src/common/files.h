#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace kestrune {

// Creates dir with its missing parents, each with `mode` (before the umask);
// an existing directory is fine. Returns the platform's text on failure.
Error MakeDirAll(const std::string& dir, unsigned mode);

// The leading whitespace-separated decimal numbers of a small file (a
// /proc entry, say), at most `most` of them; empty when it cannot be read.
// Plain calls: no stream or locale machinery, which would double the size
// of a static build.
std::vector<int64_t> ReadNumbers(const char* path, size_t most);

}  // namespace kestrune
