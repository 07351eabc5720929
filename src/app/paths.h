#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/files.h"
#include "common/text.h"

namespace kestrune {

// The directory of the running executable; the working directory when that
// cannot be found; the empty text when neither can.
std::string exeDir();

// dir with "/" appended, unless it is empty or already ends with "/".
std::string ensureSlash(std::string dir);

// a and b joined by "/" and cleaned; an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);

// The data directory from the -dir value: the executable's directory when
// empty, then made absolute against the working directory and cleaned. When
// the working directory cannot be found a relative value stays as it is.
std::string SettleDataDir(const std::string& dirOption);

// The log directory: logDir itself when it begins with "/", otherwise the
// data directory joined with it.
std::string LogDirFor(const std::string& dataDir, const std::string& logDir);

}  // namespace kestrune
