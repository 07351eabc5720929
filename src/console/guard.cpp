/*
 * Decides whether a request may proceed: check first tests the Host name, then, for requests that
 * change state, where the browser says they came from. Names are compared in lower case, as host
 * names ignore case.
 */
#include "console/guard.h"

#include <boost/asio/ip/address.hpp>

#include "common/text.h"

namespace kestrune::console {
namespace {

// The host part of a Host header: "[v6]" with its brackets, or the text
// before the port.
std::string_view hostPart(std::string_view h) {
  // "[::1]:7600" gives "[::1]"; cutting at the first colon would leave only "[".
  if (h.starts_with('[')) {
    size_t end = h.find(']');
    return end == std::string_view::npos ? h : h.substr(0, end + 1);
  }
  return h.substr(0, h.find(':'));
}

bool isIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec;
  }
  boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

}  // namespace

bool BrowserGuard::hostAllowed(std::string_view hostHeader) const {
  std::string host = AsciiLower(hostPart(hostHeader));
  if (host.ends_with('.')) host.pop_back();  // "localhost." names the same host
  if (host.empty() || isIPLiteral(host)) return true;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  std::string self = AsciiLower(hostName);
  // An empty hostName is skipped, since it would otherwise let the bare name ".local" match.
  return host == AsciiLower(bind) || (!self.empty() && (host == self || host == self + ".local"));
}

bool crossSite(const Request& req) {
  // A missing header reads as empty and leaves the decision to Origin.
  std::string site = AsciiLower(req["Sec-Fetch-Site"]);
  if (site == "cross-site" || site == "same-site") return true;
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return false;
  std::string_view o = origin->value();
  size_t scheme = o.find("://");
  // "null" and other opaque origins never match the console.
  if (scheme == std::string_view::npos) return true;
  // What follows the scheme, such as "localhost:7600", must equal Host including the port, so
  // another port on the same machine counts as foreign.
  return AsciiLower(o.substr(scheme + 3)) != AsciiLower(req[http::field::host]);
}

Error BrowserGuard::check(const Request& req, bool changing) const {
  if (!hostAllowed(req[http::field::host])) return "拒绝访问：Host 不被允许";
  if (changing && crossSite(req)) return "拒绝跨站请求";
  return std::nullopt;
}

}  // namespace kestrune::console
