/*
 * Checks how host and port texts are joined and split, using tables of literal cases, then the
 * stricter split made before dialling, and last that DialTCP reports that refusal behind the
 * address. All but the last test are plain calls that need no event loop. The last one runs a
 * coroutine on its own io_context and reads the outcome through a future once run() has returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/hostport.h"
#include "net/net.h"

namespace kestrune {
namespace {

TEST(HostPort, Join) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 7600), "127.0.0.1:7600");
  EXPECT_EQ(JoinHostPort("::1", 7600), "[::1]:7600");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "22"), "[fe80::1%eth0]:22");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
  // An empty port still gets its colon, so the text splits again into the same two parts.
  EXPECT_EQ(JoinHostPort("a.example", ""), "a.example:");
}

TEST(HostPort, Split) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"[::1]:7000", true, "::1", "7000"},
      {":80", true, "", "80"},
      {"host:", true, "host", ""},
      {"[]:80", true, "", "80"},
      {"host", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1]80", false, "", ""},
      {"[::1]", false, "", ""},
      {"a[b]:1", false, "", ""},
      {"[a]]:1", false, "", ""},
      {"[a:1", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start as "unset", so an empty host or port in the table proves that
    // SplitHostPort wrote it and did not merely leave it alone.
    std::string host = "unset", port = "unset";
    EXPECT_EQ(SplitHostPort(c.addr, host, port), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
    }
  }
}

// A port the platform's resolver would cut to 16 bits must never reach it:
// "127.0.0.1:80800" would otherwise dial port 15264.
TEST(HostPort, DialPortIsCheckedBeforeAnyDial) {
  struct Case {
    const char* addr;
    const char* err;  // nullptr: splits
  } cases[] = {
      {"127.0.0.1:80800", "invalid port"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:4294967297", "invalid port"},
      {"127.0.0.1:-1", "invalid port"},
      {"127.0.0.1:+80", "invalid port"},
      {"127.0.0.1: 80", "invalid port"},
      {"127.0.0.1:0", "invalid port"},
      {"127.0.0.1:", "invalid port"},
      {"127.0.0.1:8o", "invalid port"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:65535", nullptr},
      {"127.0.0.1:00080", nullptr},
      {"[::1]:1", nullptr},
      {"localhost:http", nullptr},
  };
  for (const auto& c : cases) {
    std::string host, port;
    Error e = SplitDialAddress(c.addr, host, port);
    // No error and a null err both become "", so one comparison covers success and failure.
    EXPECT_EQ(e.value_or(""), c.err ? c.err : "") << c.addr;
  }
  // Port 0 counts as a port text here, although SplitDialAddress above refuses to dial it.
  EXPECT_TRUE(IsPortText("0"));
  EXPECT_FALSE(IsPortText("99999"));
}

TEST(HostPort, DialOfAnInvalidPortFailsWithItsText) {
  boost::asio::io_context io;
  auto dial = [&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await DialTCP(io.get_executor(), "127.0.0.1:80800", std::chrono::seconds(1),
                              Timing{}.attemptDelay);
    co_return r ? "connected" : r.error();
  };
  // co_spawn only queues the coroutine. This thread drives io, so run() has to come before get(),
  // which would otherwise wait for ever.
  auto fut = boost::asio::co_spawn(io, dial(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), "dial tcp 127.0.0.1:80800: invalid port");
}

}  // namespace
}  // namespace kestrune
