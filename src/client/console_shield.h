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

// Keeps forwarded connections away from the local console: a tunnel aimed at
// it would publish the access code and let anyone change the settings. Knows
// the console's listening address once it runs; its lock is taken last and
// never held while anything else is locked or logged.
class ConsoleShield {
 public:
  // The console now listens at addr:port.
  void guard(const boost::asio::ip::address& addr, uint16_t port);
  // Whether addr:port reaches the console: its exact address, or any
  // loopback or unspecified address at its port while it listens on a
  // loopback or wildcard address.
  bool covers(boost::asio::ip::address addr, uint16_t port) const;
  // True at most once a minute per tunnel: refusals are logged that often.
  bool shouldLog(const std::string& tunnel);

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<boost::asio::ip::address, uint16_t>> listen_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastLog_;
};

}  // namespace kestrune
