#include "listen.h"
#include "public_ports.h"
#include "relay.h"
#include "say.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> servePublicConn(Server& s, std::string tunnel, tcp::socket sock) {
  Message m;
  m.Tunnel = tunnel;
  if (auto it = s.targets.find(tunnel); it != s.targets.end()) m.Target = it->second;
  if (!s.sendNewConn(m, true)) {
    Say("tunnel %s: public connection closed, no client online", tunnel);
    co_return;
  }
  Say("tunnel %s: public connection, newConn %s sent", tunnel, m.ConnID);
  auto dc = co_await s.pairing.await(m.ConnID);
  if (!dc) co_return;
  co_await RelayTcp(std::move(sock), std::move(*dc));
  Say("connection %s ended", m.ConnID);
}

}  // namespace

asio::awaitable<void> ServeTcpPort(Server& s, std::shared_ptr<PublicPort> p) {
  // A named handler: a temporary lambda with captures in a co_await
  // expression is destroyed twice by some compilers.
  auto serve = [&s, name = p->name](tcp::socket sock) {
    return servePublicConn(s, name, std::move(sock));
  };
  co_await AcceptEach(*p->tcp, serve);
}

}  // namespace kestrune::testserver
