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

// s with its control characters written as visible escapes, so that a text
// from elsewhere (a server's message, a tunnel name) can neither break a
// log line nor drive the terminal: \n, \r and \t, other C0 controls and DEL
// as \xHH, the C1 controls U+0080..U+009F (UTF-8 encoded) as \u00HH. All
// other bytes are kept.
std::string VisibleControls(std::string_view s);

}  // namespace kestrune
