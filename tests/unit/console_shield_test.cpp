#include "forward/console_shield.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using boost::asio::ip::make_address;

// This machine, for the table below: loopback and one interface address.
bool FakeMachineHas(const boost::asio::ip::address& a) {
  return a.is_loopback() || a == make_address("192.168.1.5") || a == make_address("fd00::5");
}

TEST(ConsoleShield, CoversTheConsoleAddressOnly) {
  struct Case {
    const char* listen;  // nullptr: no console
    const char* target;
    uint16_t port;
    bool covered;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", 7600, false},
      {"127.0.0.1", "127.0.0.1", 7600, true},
      {"127.0.0.1", "127.0.0.1", 7601, false},
      // Another loopback address is another socket: a service of its own.
      {"127.0.0.1", "127.0.0.2", 7600, false},
      {"127.0.0.1", "::1", 7600, false},
      // A dial to the unspecified address lands on loopback.
      {"127.0.0.1", "0.0.0.0", 7600, true},
      {"127.0.0.1", "::ffff:127.0.0.1", 7600, true},
      {"127.0.0.1", "192.168.1.5", 7600, false},
      {"::1", "::1", 7600, true},
      {"::1", "::", 7600, true},
      {"::1", "127.0.0.1", 7600, false},
      // A wildcard console is reached through every address of this machine.
      {"0.0.0.0", "127.0.0.1", 7600, true},
      {"0.0.0.0", "127.0.0.2", 7600, true},
      {"0.0.0.0", "192.168.1.5", 7600, true},
      {"0.0.0.0", "192.168.1.5", 7601, false},
      {"0.0.0.0", "192.168.1.6", 7600, false},
      {"0.0.0.0", "::1", 7600, false},
      {"::", "127.0.0.1", 7600, true},
      {"::", "::1", 7600, true},
      {"::", "192.168.1.5", 7600, true},
      {"::", "::ffff:192.168.1.5", 7600, true},
      {"::", "fd00::5", 7600, true},
      {"::", "fd00::6", 7600, false},
      {"::", "10.0.0.9", 7600, false},
      {"192.168.1.5", "192.168.1.5", 7600, true},
      {"192.168.1.5", "::ffff:192.168.1.5", 7600, true},
      {"192.168.1.5", "127.0.0.1", 7600, false},
      {"192.168.1.5", "192.168.1.6", 7600, false},
  };
  for (const Case& c : cases) {
    ConsoleShield s(FakeMachineHas);
    if (c.listen) s.guard(make_address(c.listen), 7600);
    EXPECT_EQ(s.covers(make_address(c.target), c.port), c.covered)
        << (c.listen ? c.listen : "none") << " " << c.target << ":" << c.port;
  }
}

TEST(ConsoleShield, KnowsThisMachinesAddresses) {
  EXPECT_TRUE(ThisMachineHas(make_address("127.0.0.1")));
  EXPECT_TRUE(ThisMachineHas(make_address("127.3.2.1")));
  EXPECT_TRUE(ThisMachineHas(make_address("::1")));
  // Reserved for documentation: never an interface's.
  EXPECT_FALSE(ThisMachineHas(make_address("192.0.2.77")));
}

TEST(ConsoleShield, LogsOncePerTunnel) {
  ConsoleShield s;
  EXPECT_TRUE(s.shouldLog("a"));
  EXPECT_FALSE(s.shouldLog("a"));
  EXPECT_TRUE(s.shouldLog("b"));
  EXPECT_FALSE(s.shouldLog("b"));
}

}  // namespace
}  // namespace kestrune
