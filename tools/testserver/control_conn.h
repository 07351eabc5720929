#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <memory>
#include <string>

#include "notifier.h"

namespace kestrune::testserver {

// One control connection from a client. Several coroutines write to it (the
// reader's answers, public listeners, admin commands), so writes go through
// a queue that one writer drains, each queued text as one write; the writer
// runs while the queue is not empty.
class ControlConn : public std::enable_shared_from_this<ControlConn> {
 public:
  ControlConn(int id, boost::asio::ip::tcp::socket sock, Notifier& changed)
      : id(id), sock(std::move(sock)), changed_(changed) {}

  void send(std::string bytes);
  // Closes the socket and tells `changed`, whoever closes it (the reader, a
  // failed write, the admin).
  void close();

  const int id;
  boost::asio::ip::tcp::socket sock;
  bool authed = false;
  bool stalled = false;  // the reader stops reading until resumed
  bool closed = false;

 private:
  boost::asio::awaitable<void> drain();

  std::deque<std::string> outbox_;
  Notifier& changed_;
};

}  // namespace kestrune::testserver
