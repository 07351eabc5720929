#pragma once

#include <boost/json/object.hpp>
#include <string>

namespace kestrune {

// The console's status answer as -status prints it: state, server, data
// port, reconnects and uptime, then a table of the tunnels, columns aligned
// for a terminal. Control characters in any text are shown escaped, so that
// a tunnel's name can never move the cursor or change the terminal.
std::string StatusText(const boost::json::object& status);

}  // namespace kestrune
