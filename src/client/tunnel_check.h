#pragma once

#include "common/error.h"
#include "proto/tunnel_def.h"

namespace kestrune {

// The console editor's checks of a local tunnel's name, target and public
// port, with the editor's refusal texts; nothing when they pass.
Error CheckLocalTunnel(const TunnelDef& def);

}  // namespace kestrune
