#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kestrune {

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::time_t t);
std::string NowText();
// Current Unix time in whole seconds.
int64_t UnixNow();

}  // namespace kestrune
