#pragma once

#include <string>

#include "common/error.h"

namespace kestrune {

// Creates dir with its missing parents, each with `mode` (before the umask);
// an existing directory is fine. Returns the platform's text on failure.
Error MakeDirAll(const std::string& dir, unsigned mode);

}  // namespace kestrune
