#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "notifier.h"
#include "proto/message.h"

namespace kestrune::testserver {

class Server;

// One public UDP peer's session: datagrams waiting for its data channel.
struct UdpPeer {
  explicit UdpPeer(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::deque<std::vector<uint8_t>> outbox;
  bool closed = false;
  Notifier wake;
};

// The public listener of one tcp or udp tunnel.
struct PublicPort {
  std::string name;
  std::string type;    // "tcp" or "udp"
  std::string source;  // "client" (registered) or "server" (the server's own)
  int port = 0;
  std::optional<boost::asio::ip::tcp::acceptor> tcp;
  std::optional<boost::asio::ip::udp::socket> udp;
  std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<UdpPeer>> peers;

  void close();
};

// The public listeners, keyed by tunnel name. A client's register replaces
// its set; the server's list (options, reload) replaces the server's set.
class PublicPorts {
 public:
  explicit PublicPorts(Server& s) : s_(s) {}

  // Accepts or refuses each tunnel of a register and opens its port.
  std::vector<TunnelResult> applyClient(const std::vector<TunnelDef>& list);
  // Opens the ports of the server's own tunnels and fills in the ports
  // chosen for those given with remotePort 0.
  void applyServer(std::vector<TunnelDef>& list);
  // {"name":port,...}
  std::string describe() const;

 private:
  // Checks each tunnel of `list` in turn and opens the port of each good one
  // for `source`, telling `each` its index, the refusal or the port (0 for
  // none); then closes that source's other ports.
  void apply(const std::vector<TunnelDef>& list, const std::string& source,
             const std::function<void(size_t, const Error&, int)>& each);
  Error ensure(const TunnelDef& t, const std::string& source, int& port);
  void closeOthers(const std::set<std::string>& keep, const std::string& source);

  Server& s_;
  std::map<std::string, std::shared_ptr<PublicPort>> open_;
};

// Serve a public listener until it is closed.
boost::asio::awaitable<void> ServeTcpPort(Server& s, std::shared_ptr<PublicPort> p);
boost::asio::awaitable<void> ServeUdpPort(Server& s, std::shared_ptr<PublicPort> p);

}  // namespace kestrune::testserver
