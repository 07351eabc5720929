/*
 * Turns a host and port into a listening socket: Listen checks the port, candidates lists the
 * endpoints to try, and open sets up each in turn until one works. One error code is passed
 * through these steps, so the last failure supplies the message.
 */
#include "console/listen.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <vector>

#include "net/hostport.h"

namespace kestrune::console {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::vector<tcp::endpoint> candidates(asio::any_io_executor ex, const std::string& host,
                                      uint16_t port, boost::system::error_code& ec) {
  // IPv6 comes first because its socket can serve both families; IPv4 is tried only if that fails.
  if (host.empty()) return {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  std::vector<tcp::endpoint> eps;
  for (const auto& r : results) eps.push_back(r.endpoint());
  std::stable_partition(eps.begin(), eps.end(),
                        [](const tcp::endpoint& e) { return e.address().is_v4(); });
  // An IPv6, IPv4 pair has been reordered and is cut to its IPv4 entry; the size test keeps an
  // empty list empty.
  if (eps.size() > 1) eps.resize(1);
  return eps;
}

std::optional<tcp::acceptor> open(asio::any_io_executor ex, const tcp::endpoint& ep,
                                  boost::system::error_code& ec) {
  tcp::acceptor acc(ex);
  acc.open(ep.protocol(), ec);
  if (ec) return std::nullopt;
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    acc.set_option(asio::ip::v6_only(false), ec);  // one socket for both families
  }
  // bind sets ec anew, so an option refused above does not stop the listener.
  acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acc;
}

}  // namespace

Result<tcp::acceptor> Listen(asio::any_io_executor ex, const std::string& host, int64_t port) {
  std::string addr = JoinHostPort(host, port);
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (port < 0 || port > 65535) {
    return Failure{"listen tcp " + addr + ": address " + std::to_string(port) + ": invalid port"};
  }
  boost::system::error_code ec;
  auto eps = candidates(ex, host, static_cast<uint16_t>(port), ec);
  // An empty result without an error would otherwise end in a success message.
  if (!ec && eps.empty()) ec = asio::error::host_not_found;
  for (const auto& ep : eps) {
    if (auto acc = open(ex, ep, ec)) return std::move(*acc);
  }
  return Failure{"listen tcp " + addr + ": " + ec.message()};
}

}  // namespace kestrune::console
