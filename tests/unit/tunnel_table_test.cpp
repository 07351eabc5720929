/*
 * Runs the two merges that alter a client's tunnel table, a rebuild from the configuration and a
 * list sent by the server, through one table of cases. Each case builds a client, may merge a
 * first server list, marks every entry, applies one step and compares the result. Object identity
 * and counters show whether an entry was kept or replaced, and the log shows what was announced. A
 * separate test covers lookup by name.
 */
#include "console_fixture.h"

namespace kestrune {
namespace {

TunnelDef def(std::string name, std::string addr) {
  return test::Def(std::move(name), "tcp", std::move(addr));
}

// One merge applied to a table that already holds entries.
struct Step {
  // Rebuild stores defs in the configuration and rebuilds from there; Server hands defs straight
  // to the merge.
  enum Kind { Rebuild, Server } kind;
  std::vector<TunnelDef> defs;  // the new configured list, or the server's
};

// An entry as it should be after the step. `reused`: the same object as
// before the step, with its counters; otherwise a fresh one at 0.
struct Want {
  std::string name, source, localAddr;
  // Entries are marked registered before the step. A rebuild clears this on configured entries but
  // leaves server entries alone, while a server merge sets it on the ones it lists.
  bool registered;
  // "old" is the mark set before the step, so it shows that the merge left the error alone.
  std::string regErr;
  bool reused;
};

struct Case {
  const char* what;
  std::vector<TunnelDef> config;  // the configuration at creation
  std::vector<TunnelDef> server;  // merged once before the step, if any
  Step step;
  std::vector<Want> want;
  // Must be listed in sorted order, because the test sorts the lines it collects.
  std::vector<std::string> logs;  // "LEVEL msg" lines the step writes
};

// Taking over differs by direction. A server list naming a client entry keeps the object and its
// counters, changes its source and clears the error. A rebuild naming a server entry puts a fresh
// one in its place. For a name repeated in a server list, the entry ends with the last address,
// h:6, but the line logged shows the first, h:5.
const std::vector<Case> kCases = {
    {"empty config and empty server list", {}, {}, {Step::Server, {}}, {}, {}},
    {"unchanged rebuild keeps entries and clears registered",
     {def("a", "h:1"), def("b", "h:2")},
     {},
     {Step::Rebuild, {def("a", "h:1"), def("b", "h:2")}},
     {{"a", "client", "h:1", false, "old", true}, {"b", "client", "h:2", false, "old", true}},
     {}},
    {"rebuild refreshes the definition of a kept name",
     {def("a", "h:1")},
     {},
     {Step::Rebuild, {def("a", "h:9")}},
     {{"a", "client", "h:9", false, "old", true}},
     {}},
    {"rename gives a fresh entry and drops the old name",
     {def("a", "h:1")},
     {},
     {Step::Rebuild, {def("z", "h:1")}},
     {{"z", "client", "h:1", false, "", false}},
     {}},
    {"later duplicate in the configuration wins",
     {},
     {},
     {Step::Rebuild, {def("a", "h:1"), def("a", "h:2")}},
     {{"a", "client", "h:2", false, "", false}},
     {}},
    {"rebuild keeps server entries and replaces one now configured",
     {},
     {def("s", "h:5"), def("t", "h:6")},
     {Step::Rebuild, {def("t", "h:7")}},
     {{"s", "server", "h:5", true, "old", true}, {"t", "client", "h:7", false, "", false}},
     {}},
    {"server takes over a client entry silently",
     {def("a", "h:1"), def("b", "h:2")},
     {},
     {Step::Server, {def("a", "srv:1")}},
     {{"a", "server", "srv:1", true, "", true}, {"b", "client", "h:2", true, "old", true}},
     {}},
    {"new server entry is announced",
     {},
     {},
     {Step::Server, {def("s", "h:5")}},
     {{"s", "server", "h:5", true, "", false}},
     {"OK 收到服务端下发的隧道：s -> h:5"}},
    {"empty server list removes every server entry",
     {def("a", "h:1")},
     {def("s", "h:5"), def("t", "h:6")},
     {Step::Server, {}},
     {{"a", "client", "h:1", true, "old", true}},
     {"INFO 服务端已移除隧道：s", "INFO 服务端已移除隧道：t"}},
    {"repeated server name keeps the last definition and one line",
     {},
     {},
     {Step::Server, {def("s", "h:5"), def("s", "h:6")}},
     {{"s", "server", "h:6", true, "", false}},
     {"OK 收到服务端下发的隧道：s -> h:5"}},
    {"server list keeps listed entries and drops the rest",
     {},
     {def("s", "h:5"), def("t", "h:6")},
     {Step::Server, {def("t", "h:8")}},
     {{"t", "server", "h:8", true, "", true}},
     {"INFO 服务端已移除隧道：s"}},
};

// GoogleTest finds this by argument type and prints the description instead of the raw bytes of
// the case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class TunnelTable : public test::ClientFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(TunnelTable, Merge) {
  const Case& c = GetParam();
  make(c.config);
  if (!c.server.empty()) ClientForTest::applyServerTunnels(*client, c.server);

  // Mark every entry so that reuse and reset both show.
  ClientForTest::Table before = ClientForTest::tunnels(*client);
  // The copied table shares its entries with the client, so the marks reach the live objects. It
  // also keeps dropped entries alive, so a fresh one cannot land at an old address and pass for
  // reused.
  for (auto& [name, t] : before) {
    t->registered = true;
    t->regErr = "old";
    t->inBytes = 7;
    t->outBytes = 8;
  }
  // Taken after the setup, so lines logged by the first server merge are not counted.
  int64_t seq = log->Snapshot(0, 0).second;

  if (c.step.kind == Step::Rebuild) {
    // The rebuild reads the configuration, so the new list has to be in place first.
    cfg->Tunnels = c.step.defs;
    ClientForTest::rebuildTunnels(*client);
  } else {
    ClientForTest::applyServerTunnels(*client, c.step.defs);
  }

  // The loop below looks up only expected names; the size check is what catches an entry that
  // should have gone.
  ASSERT_EQ(ClientForTest::tunnels(*client).size(), c.want.size());
  for (const Want& w : c.want) {
    SCOPED_TRACE(w.name);
    auto t = ClientForTest::findTunnel(*client, w.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->def.Name, w.name);
    EXPECT_EQ(t->Source, w.source);
    EXPECT_EQ(t->def.LocalAddr, w.localAddr);
    EXPECT_EQ(t->registered, w.registered);
    EXPECT_EQ(t->regErr, w.regErr);
    auto old = before.find(w.name);
    // Compares pointers, not contents: an equal but new object does not count as reused.
    EXPECT_EQ(old != before.end() && old->second == t, w.reused);
    EXPECT_EQ(t->inBytes.load(), w.reused ? 7 : 0);
    EXPECT_EQ(t->outBytes.load(), w.reused ? 8 : 0);
  }
  std::vector<std::string> logs = logLines(seq);
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, c.logs);
}

// Test names may not contain spaces, so the index is used instead of the description.
INSTANTIATE_TEST_SUITE_P(Cases, TunnelTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

using TunnelTableLookup = test::ClientFixture;

// No trimming and no case folding: a near miss finds nothing, and neither does an empty name.
TEST_F(TunnelTableLookup, NameMatchesExactly) {
  make({def("web", "h:1")});
  EXPECT_NE(ClientForTest::findTunnel(*client, "web"), nullptr);
  for (const char* miss : {" web", "web ", "Web", ""})
    EXPECT_EQ(ClientForTest::findTunnel(*client, miss), nullptr);
}

}  // namespace
}  // namespace kestrune
