#include "client/client.h"

namespace kestrune {

void Client::rebuildTunnels() {}
void Client::applyServerTunnels(const std::vector<TunnelDef>&) {}
std::shared_ptr<LocalTunnel> Client::findTunnel(const std::string&) {
  return nullptr;
}

}  // namespace kestrune
