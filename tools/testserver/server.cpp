/*
 * Ties the listeners, the current control connection and the public ports together around one
 * shared Server object. listen() must succeed before start() or readyLine(), which dereference the
 * acceptors it fills. Outgoing messages pass through sendToClient, and incoming lines are stored
 * by record, which then wakes waiters.
 */
#include "server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "admin.h"
#include "common/strfmt.h"
#include "control.h"
#include "data.h"
#include "listen.h"
#include "public_ports.h"

namespace kestrune::testserver {

namespace asio = boost::asio;

Server::Server(asio::any_io_executor ex, Options o)
    : ex(ex),
      opt(std::move(o)),
      changed(ex),
      pairing(ex, opt.pairLimit),
      ports(std::make_unique<PublicPorts>(*this)) {}

// Defined here because unique_ptr needs the complete PublicPorts type to delete it.
Server::~Server() = default;

Error Server::listen() {
  std::string err;
  if (!(control_ = ListenTcp(ex, opt.host, opt.controlPort, err))) return err;
  if (!(data_ = ListenTcp(ex, opt.host, opt.dataPort, err))) return err;
  if (!(admin_ = ListenTcp(ex, opt.host, opt.adminPort, err))) return err;
  setServerTunnels(opt.tunnels);
  return std::nullopt;
}

void Server::start() {
  asio::co_spawn(ex, AcceptControl(*this, *control_), asio::detached);
  asio::co_spawn(ex, AcceptData(*this, *data_), asio::detached);
  asio::co_spawn(ex, AcceptAdmin(*this, *admin_), asio::detached);
}

std::string Server::readyLine() const {
  return Format("testserver ready control=%d data=%d admin=%d\n", control_->local_endpoint().port(),
                data_->local_endpoint().port(), admin_->local_endpoint().port());
}

bool Server::sendToClient(std::string bytes, bool needAuth) {
  if (!current || current->closed || (needAuth && !current->authed)) return false;
  current->send(std::move(bytes));
  return true;
}

bool Server::sendNewConn(Message& m, bool needAuth) {
  m.Type = "newConn";
  // With connSeq_ at 0, the first generated id is "conn-1"; a failed send still uses up its
  // number.
  if (m.ConnID.empty()) m.ConnID = "conn-" + std::to_string(++connSeq_);
  if (!sendToClient(EncodeLine(m), needAuth)) return false;
  // Registered only after a successful send, so a failed one leaves no expectation behind.
  pairing.expect(m.ConnID);
  return true;
}

void Server::record(int conn, std::string type, std::string raw) {
  received.push_back({conn, std::move(type), std::move(raw)});
  // Notifies after the append so that a woken waiter finds the new entry.
  changed.notify();
}

void Server::setServerTunnels(std::vector<TunnelDef> list) {
  // Runs before the move so that the stored list carries the assigned ports.
  ports->applyServer(list);
  serverTunnels = std::move(list);
}

}  // namespace kestrune::testserver
