#pragma once

#include <cstdlib>
#include <string_view>

#include "common/stdio.h"
#include "common/strfmt.h"

namespace kestrune {

// Reports a start-up failure on standard error and ends with status 1. Only
// used before any other thread exists.
template <class... A>
[[noreturn]] void fatal(std::string_view fmt, const A&... args) {
  WriteStderr("错误: " + Format(fmt, args...) + "\n");
  std::exit(1);
}

}  // namespace kestrune
