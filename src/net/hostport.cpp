/*
 * Joins, splits and checks the host and port parts of addresses as plain text, without resolving
 * anything. SplitHostPort cuts at the last colon and leaves both outputs untouched on failure. It
 * accepts any port text, so a caller that needs a usable port must also ask IsPortText.
 */
#include "net/hostport.h"

#include <algorithm>

namespace kestrune {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  return JoinHostPort(host, std::to_string(port));
}

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  // Where the search for stray brackets begins. For "[::1]:80", j = 1 skips the opening bracket
  // and k = 5 the closing one.
  size_t j = 0, k = 0;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != colon) return false;  // "]" must stand right before the last colon
    h = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = addr.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (addr.substr(j).find('[') != std::string_view::npos) return false;
  if (addr.substr(k).find(']') != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return true;
}

bool IsPortText(std::string_view port) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (port.empty()) return false;
  if (std::all_of(port.begin(), port.end(), digit)) {
    size_t first = port.find_first_not_of('0');
    if (first == std::string_view::npos) return true;
    std::string_view n = port.substr(first);
    // Without leading zeros, five-digit texts compare as their numbers do, so nothing is converted
    // and no length can overflow: "00080" passes as "80".
    return n.size() < 5 || (n.size() == 5 && n <= "65535");
  }
  return letter(port[0]) && std::all_of(port.begin(), port.end(), [&](char c) {
           return letter(c) || digit(c) || c == '-' || c == '_';
         });
}

}  // namespace kestrune
