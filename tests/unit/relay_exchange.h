// What the relay tests do at the two ends of a relayed connection.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "forward/local_tunnel.h"

namespace kestrune::test {

namespace asio = boost::asio;
using asio::ip::tcp;

inline std::vector<char> Pattern(size_t n, int seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = char((i * 131 + size_t(seed)) >> 3);
  return v;
}

// Sends `bytes` from one end and reads them whole at the other, while the
// opposite direction does the same.
inline void Exchange(tcp::socket& a, tcp::socket& b, const std::vector<char>& ab,
                     const std::vector<char>& ba) {
  auto sendA = std::async(std::launch::async, [&] {
    asio::write(a, asio::buffer(ab));
    a.shutdown(tcp::socket::shutdown_send);
  });
  auto sendB = std::async(std::launch::async, [&] {
    asio::write(b, asio::buffer(ba));
    b.shutdown(tcp::socket::shutdown_send);
  });
  std::vector<char> gotB(ab.size()), gotA(ba.size());
  auto readB = std::async(std::launch::async, [&] { asio::read(b, asio::buffer(gotB)); });
  asio::read(a, asio::buffer(gotA));
  readB.get();
  sendA.get();
  sendB.get();
  EXPECT_TRUE(gotB == ab);
  EXPECT_TRUE(gotA == ba);
  // After the data, each side reads the end of stream passed on.
  char c;
  boost::system::error_code ec;
  EXPECT_EQ(a.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(b.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

inline void WaitEnded(LocalTunnel& e) {
  for (int i = 0; i < 500 && e.activeConns.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline int OpenSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Closes a socket with a reset instead of an end of stream.
inline void Reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

// Sends `bytes` each way at once and reads them at the other end, once the
// relay has had to wait for the readers.
inline void BothWays(tcp::socket& a, tcp::socket& b, const std::vector<char>& bytes) {
  auto sendA = std::async(std::launch::async, [&] { asio::write(a, asio::buffer(bytes)); });
  auto sendB = std::async(std::launch::async, [&] { asio::write(b, asio::buffer(bytes)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<char> gotA(bytes.size()), gotB(bytes.size());
  auto readB = std::async(std::launch::async, [&] { asio::read(b, asio::buffer(gotB)); });
  asio::read(a, asio::buffer(gotA));
  readB.get();
  sendA.get();
  sendB.get();
  EXPECT_TRUE(gotA == bytes && gotB == bytes);
}

// The target ends its side after a few bytes: the server reads them and the
// end of stream, and that direction is counted while the connection stays
// open; the server's answer still reaches the target, and once the server
// ends too the connection is counted out with both totals.
inline void HalfCloseThenTheOtherWay(tcp::socket& pub, tcp::socket& target, LocalTunnel& entry) {
  const std::string hello = "hello";
  asio::write(target, asio::buffer(hello));
  target.shutdown(tcp::socket::shutdown_send);
  std::string got(hello.size(), '\0');
  asio::read(pub, asio::buffer(got));
  EXPECT_EQ(got, hello);
  char c;
  boost::system::error_code ec;
  pub.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  for (int i = 0; i < 200 && entry.outBytes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(entry.outBytes.load(), 5);
  EXPECT_EQ(entry.activeConns.load(), 1);
  EXPECT_EQ(entry.inBytes.load(), 0);

  const auto answer = Pattern(300000, 3);
  asio::write(pub, asio::buffer(answer));
  std::vector<char> back(answer.size());
  asio::read(target, asio::buffer(back));
  EXPECT_TRUE(back == answer);
  EXPECT_EQ(entry.activeConns.load(), 1);
  pub.shutdown(tcp::socket::shutdown_send);
  WaitEnded(entry);
  EXPECT_EQ(entry.inBytes.load(), int64_t(answer.size()));
  EXPECT_EQ(entry.activeConns.load(), 0);
}

// A single byte each way, three times, must wake the relay: after a stall
// nothing may be left waiting on an event that already came.
inline void SmallMessagesPassBothWays(tcp::socket& pub, tcp::socket& target) {
  auto arrives = [](tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    char c = char('a' + round);
    asio::write(pub, asio::buffer(&c, 1));
    ASSERT_TRUE(arrives(target));
    target.read_some(asio::buffer(&c, 1));
    EXPECT_EQ(c, char('a' + round));
    asio::write(target, asio::buffer(&c, 1));
    ASSERT_TRUE(arrives(pub));
    pub.read_some(asio::buffer(&c, 1));
    EXPECT_EQ(c, char('a' + round));
  }
}

}  // namespace kestrune::test
