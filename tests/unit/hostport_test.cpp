#include <gtest/gtest.h>

#include "common/hostport.h"

namespace kestrune {
namespace {

TEST(HostPort, Join) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 7600), "127.0.0.1:7600");
  EXPECT_EQ(JoinHostPort("::1", 7600), "[::1]:7600");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "22"), "[fe80::1%eth0]:22");
  EXPECT_EQ(JoinHostPort("", 80), ":80");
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
    std::string host = "unset", port = "unset";
    EXPECT_EQ(SplitHostPort(c.addr, host, port), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
    }
  }
}

}  // namespace
}  // namespace kestrune
