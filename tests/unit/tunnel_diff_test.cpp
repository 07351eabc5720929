// Which tunnels a reload adds, changes, removes and leaves as they are.
#include "config/tunnel_diff.h"

#include "console_fixture.h"

namespace kestrune::test {
namespace {

// Tunnels are matched by name and the order of the lists does not matter: the same two swapped are
// unchanged. A differing field makes the name changed, not removed and added. Repeating a name
// also counts as a change, as with {a} becoming {a, a}.
TEST(TunnelDiff, ByName) {
  const TunnelDef a = Def("a", "tcp", "h:1"), a2 = Def("a", "tcp", "h:9"),
                  b = Def("b", "udp", "h:2"), c = Def("c", "tcp", "h:3");
  struct Case {
    const char* what;
    std::vector<TunnelDef> running, next;
    std::vector<std::string> added, changed, removed;
    std::set<std::string> unchanged;
  } cases[] = {
      {"same", {a, b}, {a, b}, {}, {}, {}, {"a", "b"}},
      {"order alone", {a, b}, {b, a}, {}, {}, {}, {"a", "b"}},
      {"each kind", {a, b}, {a2, c}, {"c"}, {"a"}, {"b"}, {}},
      {"one field", {b}, {Def("b", "udp", "h:2", 7000)}, {}, {"b"}, {}, {}},
      {"from none", {}, {b, a}, {"a", "b"}, {}, {}, {}},
      {"to none", {a}, {}, {}, {}, {"a"}, {}},
      {"second of a name", {a, a}, {a, a2}, {}, {"a"}, {}, {}},
      {"name given twice", {a}, {a, a}, {}, {"a"}, {}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TunnelChanges d = DiffTunnels(k.running, k.next);
    // The names come out sorted: starting from none, the list {b, a} is reported as "a", "b".
    EXPECT_EQ(d.added, k.added);
    EXPECT_EQ(d.changed, k.changed);
    EXPECT_EQ(d.removed, k.removed);
    EXPECT_EQ(d.unchanged, k.unchanged);
    // Unchanged names alone do not count, so any() is false for a mere reordering.
    EXPECT_EQ(d.any(), !k.added.empty() || !k.changed.empty() || !k.removed.empty());
  }
}

}  // namespace
}  // namespace kestrune::test
