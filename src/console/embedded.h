#pragma once

#include <map>
#include <string_view>

namespace kestrune {

// The files placed into the program at build time, keyed by their path under
// the source tree ("web/index.html").
const std::map<std::string_view, std::string_view>& EmbeddedFiles();

}  // namespace kestrune
