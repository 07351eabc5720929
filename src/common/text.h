#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// s without the white space at both ends.
std::string TrimBlanks(std::string_view s);

// s with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// The machine's host name; empty when it cannot be read.
std::string HostName();

// The shortest equivalent of a slash-separated path by text processing
// alone: repeated "/" collapsed, "." removed, ".." resolved against the
// element before it (never above the root), no trailing "/" except for the
// root itself; "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace kestrune
