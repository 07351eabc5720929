/*
 * Groups both lists by name, then walks the two maps: one pass sorts the new names into added,
 * changed and unchanged, the other finds the removed.
 */
#include "config/tunnel_diff.h"

#include <map>

namespace kestrune {
namespace {

// Definitions sharing a name keep their list order, so swapping two differing ones counts as a
// change.
std::map<std::string, std::vector<TunnelDef>> byName(const std::vector<TunnelDef>& list) {
  std::map<std::string, std::vector<TunnelDef>> out;
  for (const TunnelDef& t : list) out[t.Name].push_back(t);
  return out;
}

}  // namespace

TunnelChanges DiffTunnels(const std::vector<TunnelDef>& running,
                          const std::vector<TunnelDef>& next) {
  auto before = byName(running), after = byName(next);
  TunnelChanges c;
  for (const auto& [name, defs] : after) {
    auto old = before.find(name);
    if (old == before.end()) {
      c.added.push_back(name);
    } else if (old->second != defs) {
      c.changed.push_back(name);
    } else {
      c.unchanged.insert(name);
    }
  }
  for (const auto& [name, defs] : before) {
    if (!after.count(name)) c.removed.push_back(name);
  }
  return c;
}

}  // namespace kestrune
