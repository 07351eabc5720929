#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// The uptime text: "1天2小时3分", "2小时3分", "3分4秒" or "4秒".
std::string Duration(int64_t seconds);

}  // namespace kestrune
