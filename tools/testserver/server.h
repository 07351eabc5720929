#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "control_conn.h"
#include "notifier.h"
#include "options.h"
#include "pairing.h"
#include "proto/message.h"

namespace kestrune::testserver {

class PublicPorts;

// One line the client sent on a control connection.
struct Received {
  int conn;
  std::string type;  // "(invalid)" when the line did not decode
  std::string raw;
};

// The server's whole state. Everything runs on one thread, so the parts
// (control, data, public ports, admin) share it without locks.
class Server {
 public:
  Server(boost::asio::any_io_executor ex, Options opt);
  ~Server();

  // Binds the control, data and admin listeners.
  Error listen();
  // Starts accepting on them.
  void start();
  std::string readyLine() const;
  int dataPort() const { return data_->local_endpoint().port(); }

  // Queues bytes on the current control connection; with `needAuth`, only
  // once that connection has authenticated. False when there is none.
  bool sendToClient(std::string bytes, bool needAuth);
  // Sends `m` as a newConn, with a fresh connection id unless it has one, and
  // expects its data channel; false when it could not be sent.
  bool sendNewConn(Message& m, bool needAuth);
  void record(int conn, std::string type, std::string raw);
  // Replaces the server's own tunnel list and opens its public ports.
  void setServerTunnels(std::vector<TunnelDef> list);

  boost::asio::any_io_executor ex;
  Options opt;
  Notifier changed;  // any change an admin command may wait for
  Pairing pairing;
  std::unique_ptr<PublicPorts> ports;

  std::shared_ptr<ControlConn> current;  // the latest control connection
  int connCount = 0;
  std::vector<Received> received;
  std::map<std::string, size_t> cursor;  // per type: where the next wait looks
  std::string lastHeartbeat;
  std::vector<TunnelDef> serverTunnels;  // with the public ports assigned
  // Per tunnel: the target that newConn carries for its public connections.
  std::map<std::string, std::string> targets;
  uint64_t burstSeq = 0;  // connection ids of "burst"

 private:
  std::optional<boost::asio::ip::tcp::acceptor> control_, data_, admin_;
  uint64_t connSeq_ = 0;
};

}  // namespace kestrune::testserver
