#pragma once

#include <string>

#include "common/error.h"

namespace kestrune {

// Claims the data directory for this process: an exclusive flock on
// dir/.lock, which then holds this process's id. The descriptor stays open
// (and is not inherited by children), so the claim ends with the process
// however it ends. The refusal text when another process holds it; a lock
// file that cannot be made at all does not stop the start.
Error LockDataDir(const std::string& dir);

}  // namespace kestrune
