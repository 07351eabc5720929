#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notifier.h"

namespace kestrune::testserver {

// A data channel that announced itself, read up to the end of its preamble
// line.
using DataChannel = boost::asio::ip::tcp::socket;

// Matches data channels to the newConn requests that asked for them. A
// request is expected before its newConn goes out, so a fast client cannot
// beat the waiter; channels nobody expects are closed.
class Pairing {
 public:
  Pairing(boost::asio::any_io_executor ex, std::chrono::milliseconds limit)
      : changed_(std::move(ex)), limit_(limit) {}

  void expect(const std::string& connId);
  // The channel for connId; nothing when the client reported a failure for it
  // or the time limit passed. Forgets connId either way.
  boost::asio::awaitable<std::optional<DataChannel>> await(std::string connId);
  // A channel whose preamble named connId.
  void arrive(const std::string& connId, DataChannel dc);
  // The client answered connId with connResult.
  void fail(const std::string& connId);

  // The preamble of every data channel so far, in arrival order.
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  struct Slot {
    std::optional<DataChannel> dc;
    bool failed = false;
  };
  std::map<std::string, Slot> slots_;
  std::vector<std::string> seen_;
  Notifier changed_;
  std::chrono::milliseconds limit_;
};

}  // namespace kestrune::testserver
