#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Joins a host and a port into an address; a host holding a colon goes in
// square brackets ("[::1]:7000").
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int64_t port);

// Splits "host:port" by the usual rules: the port follows the last colon and
// may be empty; a host starting with "[" must end with the first "]" just
// before that colon; otherwise the host holds no colon; no other brackets.
// Returns false when the text does not split.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// Whether a port text can go to a dial or the resolver: decimal 0..65535
// (leading zeros allowed) or a service name (a letter, then letters, digits,
// "-" or "_"). Anything else ("80800", "-1", " 80") is refused here because
// the platform's resolver would cut it to 16 bits and reach another port.
bool IsPortText(std::string_view port);

}  // namespace kestrune
