#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/timing.h"

namespace kestrune {

// The control connection and its writer: the client's connection slot.
// The socket lives on the client's control strand; reads happen there (the
// session), and writeLine hops there from whatever executor calls it.
class ControlConn {
 public:
  // Turns on the liveness probes of `timing` on the socket.
  ControlConn(boost::asio::ip::tcp::socket sock, const Timing& timing);
  ~ControlConn();
  ControlConn(const ControlConn&) = delete;
  ControlConn& operator=(const ControlConn&) = delete;

  boost::asio::ip::tcp::socket& socket();

  // Writes one whole line in one write. Lines from concurrent callers go out
  // one after the other, never interleaved, and a stalled write blocks no
  // thread. Once a write has failed, every later call returns that first
  // failure at once without writing. Callable from any executor.
  boost::asio::awaitable<Error> writeLine(std::string line);

  // Cuts the connection at once, from any thread: a pending read or write on
  // it fails. Calling it again does no harm.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune
