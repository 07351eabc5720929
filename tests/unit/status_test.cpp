/*
 * Checks what a client reports about itself, from single formatted values up to a whole status
 * snapshot. The first tests cover plain functions: public address, duration text and JSON. The
 * fixture tests set cfg or pass definitions, call make() to build the client, plant session and
 * tunnel state, and then read it back through Status(). The last test changes counters from a
 * second thread, so each snapshot must agree with itself.
 */
#include <atomic>
#include <thread>

#include "common/duration.h"
#include "common/timefmt.h"
#include "console_fixture.h"
#include "json/json_writer.h"

namespace kestrune::test {
namespace {

TEST(PublicAddr, ByNormalisedType) {
  struct Case {
    std::string type;
    int64_t port;
    std::string domain, host;
    std::vector<std::string> web;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"udp", 7777, "", "1.2.3.4", {}, "1.2.3.4:7777（UDP）"},
      {"UDP", 0, "", "1.2.3.4", {}, ""},
      {"tcp", 0, "", "1.2.3.4", {}, ""},
      {"TCP", 22, "", "1.2.3.4", {}, "1.2.3.4:22"},
      {"tcp", 22, "", "::1", {}, "::1:22"},
      {"weird", 5, "d", "h", {"e"}, "h:5"},
      {"http", 0, "a.example", "h", {"http://entry"}, "http://a.example"},
      {"HTTPS", 80, "", "h", {"http://entry1", "http://entry2"}, "http://entry1"},
      {"Http", 0, "", "h", {}, "http://h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicAddrOf(c.type, c.port, c.domain, c.host, c.web), c.want) << c.type;
  }
}

// Seconds are shown only below one hour, and negative input counts as zero. 90061 is 86400 + 3600
// + 60 + 1, so the text is one day, one hour, one minute, and the last second is dropped.
TEST(Duration, Table) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-5, "0秒"},
      {0, "0秒"},
      {59, "59秒"},
      {60, "1分0秒"},
      {61, "1分1秒"},
      {3599, "59分59秒"},
      {3600, "1小时0分"},
      {3660, "1小时1分"},
      {86399, "23小时59分"},
      {86400, "1天0小时0分"},
      {90061, "1天1小时1分"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(Duration(secs), want) << secs;
}

TEST(StatusJson, EveryFieldInOrderAndEscaped) {
  StatusView v;
  v.State = "online";
  v.StateMsg = "<ok>";
  v.Version = "1.0.0";
  LocalTunnelView r;
  r.Name = "a&b";
  r.InBytes = 5;
  v.Tunnels.push_back(r);
  JsonWriter w;
  ToJson(w, v);
  // Comparing the whole string pins down key order and shows that fields left at their defaults
  // are still written. totalIn stays 0 although the row holds 5: the writer prints the totals it
  // is given and does not add up the rows.
  EXPECT_EQ(w.str(),
            R"({"state":"online","stateMsg":"\u003cok\u003e","clientName":"","serverAddr":"",)"
            R"("publicHost":"","controlPort":0,"dataPort":0,"connectedAt":"","uptime":"",)"
            R"("sessions":0,"version":"1.0.0","os":"","arch":"","tunnels":[{"name":"a\u0026b",)"
            R"("type":"","localAddr":"","remotePort":0,"domain":"","remark":"",)"
            R"("registered":false,"regErr":"","inBytes":5,"outBytes":0,"totalConns":0,)"
            R"("activeConns":0,"lastActive":"","source":"","publicAddr":"","autoPort":false}],)"
            R"("totalIn":0,"totalOut":0,"activeConns":0})");
  // A view without tunnels must still give an array, not null or a missing key.
  JsonWriter empty;
  ToJson(empty, StatusView{});
  EXPECT_NE(empty.str().find(R"("tunnels":[],)"), std::string::npos);
}

using Status = ClientFixture;

TEST_F(Status, BeforeFirstSession) {
  cfg->ServerAddr = "  example.org ";
  cfg->ClientName = "box";
  cfg->ControlPort = 7100;
  make();
  StatusView v = client->Status();
  EXPECT_EQ(v.State, "offline");
  // The address comes back as configured, spaces included, and PublicHost falls back to it while
  // no session has supplied a host.
  EXPECT_EQ(v.ServerAddr, "  example.org ");
  EXPECT_EQ(v.PublicHost, "  example.org ");
  EXPECT_EQ(v.ClientName, "box");
  EXPECT_EQ(v.ControlPort, 7100);
  EXPECT_EQ(v.DataPort, 0);
  EXPECT_EQ(v.ConnectedAt, "");
  EXPECT_EQ(v.Sessions, 0);
  EXPECT_TRUE(v.Tunnels.empty());
  EXPECT_EQ(v.TotalIn + v.TotalOut + v.ActiveConns, 0);
  EXPECT_EQ(v.Version, "1.0.0");
  EXPECT_EQ(v.OS, "linux");
  EXPECT_EQ(v.Arch, kArch);
  EXPECT_FALSE(v.Uptime.empty());
}

TEST_F(Status, RowsFromTableAndConfiguration) {
  // Definitions made without a port have port 0, so only "fixed" asks for a particular one.
  make({Def("auto", "Tcp", "127.0.0.1:22"), Def("fixed", "udp", "127.0.0.1:53", 5353),
        Def("srv", "tcp", "x:1")});
  // Same name as a configured tunnel: the table keeps one entry per name, which is why three rows
  // are expected and not four.
  addServerTunnel(Def("srv", "TCP", "10.0.0.1:22", 2222));
  auto now = std::chrono::system_clock::now();
  ClientForTest::plantSession(*client, "203.0.113.9", 7001, now, 3);
  {
    // The entries are shared pointers, so writing through this local changes what the client
    // reports.
    auto table = ClientForTest::tunnels(*client);
    table["auto"]->regErr = "端口被占用";
    table["fixed"]->registered = true;
    table["fixed"]->inBytes = 100;
    table["fixed"]->outBytes = 40;
    table["fixed"]->activeConns = 2;
    table["fixed"]->lastActive = 1700000000;
    table["srv"]->inBytes = 1;
  }
  StatusView v = client->Status();
  EXPECT_EQ(v.PublicHost, "203.0.113.9");
  EXPECT_EQ(v.DataPort, 7001);
  EXPECT_EQ(v.Sessions, 3);
  EXPECT_EQ(v.ConnectedAt, LocalTimeText(std::chrono::system_clock::to_time_t(now)));
  ASSERT_EQ(v.Tunnels.size(), 3u);
  std::map<std::string, LocalTunnelView> rows;
  // Keyed by name, so the test does not depend on row order.
  for (const auto& r : v.Tunnels) rows[r.Name] = r;
  EXPECT_EQ(rows["auto"].Type, "Tcp");  // as held in the table
  EXPECT_TRUE(rows["auto"].AutoPort);
  EXPECT_EQ(rows["auto"].PublicAddr, "");
  EXPECT_EQ(rows["auto"].RegErr, "端口被占用");
  // A lastActive of 0 means no traffic yet and gives empty text, not the epoch date.
  EXPECT_EQ(rows["auto"].LastActive, "");
  EXPECT_FALSE(rows["fixed"].AutoPort);
  EXPECT_TRUE(rows["fixed"].Registered);
  EXPECT_EQ(rows["fixed"].PublicAddr, "203.0.113.9:5353（UDP）");
  EXPECT_EQ(rows["fixed"].LastActive, LocalTimeText(1700000000));
  EXPECT_EQ(rows["fixed"].Source, "client");
  // The server's entry keeps its spelling but is treated as tcp; its name
  // is configured with port 0, which is what marks it auto.
  EXPECT_EQ(rows["srv"].Type, "TCP");
  EXPECT_EQ(rows["srv"].Source, "server");
  EXPECT_EQ(rows["srv"].PublicAddr, "203.0.113.9:2222");
  EXPECT_TRUE(rows["srv"].AutoPort);
  // 100 from "fixed" plus 1 from "srv"; "auto" adds nothing.
  EXPECT_EQ(v.TotalIn, 101);
  EXPECT_EQ(v.TotalOut, 40);
  EXPECT_EQ(v.ActiveConns, 2);
}

// Totals must come from the same counter reads as the rows. Loading a counter once for its row and
// again for the sum would differ as soon as traffic lands in between.
TEST_F(Status, TotalsMatchRowsWhileCountersMove) {
  make({Def("a", "tcp", "h:1"), Def("b", "udp", "h:2"), Def("c", "tcp", "h:3")});
  std::vector<std::shared_ptr<LocalTunnel>> entries;
  // Collected before the thread starts, so the thread touches only the counters and never the
  // table itself.
  for (auto& [n, t] : ClientForTest::tunnels(*client)) entries.push_back(t);
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    while (!done) {
      for (auto& t : entries) {
        t->inBytes += 7;
        t->outBytes += 3;
        t->activeConns += 1;
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    StatusView v = client->Status();
    int64_t in = 0, out = 0, active = 0;
    for (const auto& r : v.Tunnels) in += r.InBytes, out += r.OutBytes, active += r.ActiveConns;
    ASSERT_EQ(v.TotalIn, in);
    ASSERT_EQ(v.TotalOut, out);
    ASSERT_EQ(v.ActiveConns, active);
  }
  // The thread refers to done and entries on this stack frame, so it has to finish before they are
  // destroyed.
  done = true;
  traffic.join();
}

}  // namespace
}  // namespace kestrune::test
