#pragma once

#include <string_view>

#include "common/stdio.h"
#include "common/strfmt.h"

namespace kestrune::testserver {

// One line of the server's activity log on standard output.
template <class... A>
void Say(std::string_view fmt, const A&... a) {
  WriteStdout("testserver: " + Format(fmt, a...) + "\n");
}

}  // namespace kestrune::testserver
