#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "proto/tunnel_def.h"

namespace kestrune {

// The console editor's checks of a local tunnel's name, target and public
// port, with the editor's refusal texts; nothing when they pass.
Error CheckLocalTunnel(const TunnelDef& def);

// One warning for each tunnel of a file's list that CheckLocalTunnel
// refuses, naming its place in the list and the reason.
std::vector<std::string> UnusableTunnelWarnings(const std::vector<TunnelDef>& list);

}  // namespace kestrune
