#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kestrune {

// What the server hears when a forwarded connection would reach the console.
inline constexpr const char* kConsoleRefusal = "拒绝转发到本机配置界面";

// Whether an address belongs to this machine: a loopback address, or one of
// its interfaces' addresses.
bool ThisMachineHas(const boost::asio::ip::address& addr);

// Keeps forwarded connections away from the local console: a tunnel aimed at
// it would publish the access code and let anyone change the settings. Knows
// the console's listening address once it runs; its lock is taken last and
// never held while anything else is locked or logged.
class ConsoleShield {
 public:
  using OwnAddress = bool (*)(const boost::asio::ip::address&);
  explicit ConsoleShield(OwnAddress own = ThisMachineHas) : own_(own) {}

  // The console now listens at addr:port.
  void guard(const boost::asio::ip::address& addr, uint16_t port);
  // Whether a TCP connection that reached addr:port is the console's: the
  // address it listens on, or, while it listens on a wildcard address, any
  // address of this machine (of a family the wildcard takes) at its port.
  // Another service on another address at the same port is not the console.
  bool covers(boost::asio::ip::address addr, uint16_t port) const;
  // True at most once a minute per tunnel: refusals are logged that often.
  bool shouldLog(const std::string& tunnel);

 private:
  OwnAddress own_;
  mutable std::mutex mu_;
  std::optional<std::pair<boost::asio::ip::address, uint16_t>> listen_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastLog_;
};

}  // namespace kestrune
