#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/timing.h"
#include "forward/console_shield.h"
#include "forward/forward_target.h"
#include "forward/setup_failure.h"
#include "forward/setup_queue.h"
#include "net/server_stream.h"
#include "proto/message.h"

namespace kestrune {

// Serves the server's newConn messages: sets each connection or UDP session
// up (local end, data channel, preamble) and hands it to its relay or UDP
// session, or answers why it could not. Set-ups queue per tunnel behind a
// bounded number in flight, and none reaches the local console.
//
// Of the client it knows only what it is given here: the tunnel lookup,
// which also gives the server's data address, and the way to send a message
// on the control connection.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Host {
    // The tunnel named and where its data channels go; nothing when there is
    // no such tunnel.
    std::function<std::optional<ForwardTarget>(const std::string& tunnel)> lookup;
    // Writes a message on the control connection; a lost one changes
    // nothing here.
    std::function<boost::asio::awaitable<void>(Message)> send;
  };

  Forwarder(boost::asio::any_io_executor io, std::shared_ptr<Logger> log, Timing timing, Host host);

  // Starts the set-up of a newConn now, or queues it behind the set-ups in
  // flight for its tunnel; each one that ends starts the next of that tunnel.
  void start(Message m);
  // Set-ups running now, waiting for their turn, and waited in all.
  SetupCounts counts() const { return setups_.counts(); }
  // The console now listens at addr:port: connections that would reach it
  // are refused from here on.
  void consoleListening(const boost::asio::ip::address& addr, uint16_t port) {
    shield_.guard(addr, port);
  }

 private:
  // A request and the end of its local dial's time limit, which starts when
  // the request comes, whether it waits for its turn or not.
  struct Request {
    Message m;
    Clock::time_point until;
  };

  // Runs the set-ups of `lane`, from `first` on, one after the other while
  // requests wait.
  static boost::asio::awaitable<void> runLane(std::shared_ptr<Forwarder> self, std::string lane,
                                              Request first);
  // Answers the requests of `lane` that run out of time while they wait.
  static boost::asio::awaitable<void> sweep(std::shared_ptr<Forwarder> self, std::string lane);
  // One set-up from the lookup to the relay; a TCP set-up dials its local
  // target only until `until`, and one that comes too late is answered as a
  // dial that timed out.
  boost::asio::awaitable<void> setUp(Message m, Clock::time_point until);
  // What each protocol does from its local end to its relay.
  boost::asio::awaitable<void> setUpTCP(const Message& m, const ForwardTarget& t,
                                        Clock::time_point until);
  boost::asio::awaitable<void> setUpUDP(const Message& m, const ForwardTarget& t);
  // What both protocols do once the local end is open: the data channel
  // (through TLS when the session speaks it), its preamble and the count. Nothing when the set-up
  // ends here, its local end closed and the failure answered.
  template <class Local>
  boost::asio::awaitable<std::optional<ServerStream>> openData(const Message& m,
                                                               const ForwardTarget& t,
                                                               Local& local);
  // Logs the failure's line, if any, and answers the server.
  boost::asio::awaitable<void> fail(const std::string& connId, SetupFailure f);

  boost::asio::any_io_executor io_;
  std::shared_ptr<Logger> log_;
  Timing timing_;
  Host host_;
  ConsoleShield shield_;        // locks itself
  SetupQueue<Request> setups_;  // locks itself; Timing's setupLimit per tunnel
};

}  // namespace kestrune
