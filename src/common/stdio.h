#pragma once

#include <string_view>

namespace kestrune {

// Each text goes out in one write(2), so lines written by different tasks
// never mix. Failures are ignored.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace kestrune
