#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <deque>
#include <memory>
#include <string>

namespace kestrune::testserver {

// One control connection from a client. Several coroutines write to it (the
// reader's answers, public listeners, admin commands), so writes go through
// a queue that one writer drains, each queued text as one write.
class ControlConn : public std::enable_shared_from_this<ControlConn> {
 public:
  ControlConn(int id, boost::asio::ip::tcp::socket sock) : id(id), sock(std::move(sock)) {}

  void send(std::string bytes);
  void close();

  const int id;
  boost::asio::ip::tcp::socket sock;
  bool authed = false;
  bool stalled = false;  // the reader stops reading until resumed
  bool closed = false;

 private:
  boost::asio::awaitable<void> drain();

  std::deque<std::string> outbox_;
  bool writing_ = false;
};

}  // namespace kestrune::testserver
