#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/timing.h"
#include "net/server_stream.h"

namespace kestrune {

// The control connection and its writer: the client's connection slot.
// The socket lives on the client's control strand; reads happen there (the
// session), and writeLine hops there from whatever executor calls it.
class ControlConn {
 public:
  // Turns on the liveness probes of `timing` on the connection's socket.
  ControlConn(ServerStream stream, const Timing& timing);
  ~ControlConn();
  ControlConn(const ControlConn&) = delete;
  ControlConn& operator=(const ControlConn&) = delete;

  // Read it only on the socket's strand.
  ServerStream& stream();

  // Writes one whole line in one write. Lines from concurrent callers go out
  // one after the other, never interleaved, and a stalled write blocks no
  // thread. Once a write has failed, every later call returns that first
  // failure at once without writing. Callable from any executor.
  boost::asio::awaitable<Error> writeLine(std::string line);

  // Why the connection ended, given what the read that ended it saw. The
  // heartbeat keeps data in flight, so a timed-out connection is always the
  // send timeout giving up on a peer that stopped reading or answering. The
  // kernel reports that to one operation only: either the write fails with
  // it and the read sees a plain end of stream, or the read takes it even
  // though the data was sent earlier. Both are "写入超时", and so is a cut
  // for silence: the heartbeats went out and nothing came back. Otherwise a
  // write failure comes before the read's. Call on the socket's strand.
  std::string endCause(const std::string& readFailure, bool readTimedOut) const;

  // What the server said: any message moves the silence clock on, and a
  // "heartbeatResp" shows that this server answers heartbeats. Call on the
  // socket's strand, like the three below.
  void heard(bool heartbeatAnswer);
  std::chrono::steady_clock::time_point lastHeard() const;
  bool answersHeartbeats() const;
  // Cuts the connection of a server gone silent (see endCause).
  void cutSilent();

  // Cuts the connection at once, from any thread: a pending read or write on
  // it fails. Calling it again does no harm.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune
