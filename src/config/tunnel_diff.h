#pragma once

#include <set>
#include <string>
#include <vector>

#include "proto/tunnel_def.h"

namespace kestrune {

// How a tunnel list read again from the file differs from the running one.
// Tunnels are told apart by name; a name given twice counts as one tunnel
// whose definitions are compared together.
struct TunnelChanges {
  std::vector<std::string> added, changed, removed;  // names, in sorted order
  std::set<std::string> unchanged;

  bool any() const { return !added.empty() || !changed.empty() || !removed.empty(); }
};

TunnelChanges DiffTunnels(const std::vector<TunnelDef>& running,
                          const std::vector<TunnelDef>& next);

}  // namespace kestrune
