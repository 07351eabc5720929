#pragma once

#include <memory>
#include <string>

#include "forward/local_tunnel.h"
#include "net/tls_client.h"

namespace kestrune {

// What a forwarding task takes from the client when it starts; it works on
// these copies from then on, and the entry stays valid even if the table
// drops it meanwhile.
struct ForwardTarget {
  std::shared_ptr<LocalTunnel> entry;
  std::string name;
  std::string localAddr;  // as stored, blanks included
  std::string dataAddr;   // the server's data channel address
  std::string proxy;      // through which the data channel is dialled; empty: directly
  // The session's TLS side, which the data channel speaks through; null:
  // plain.
  std::shared_ptr<TlsClient> tls;
};

}  // namespace kestrune
