#include "client/client.h"

namespace kestrune {

boost::asio::awaitable<Error> Client::AddOrUpdateTunnel(TunnelDef) {
  co_return std::nullopt;
}
boost::asio::awaitable<Error> Client::RemoveTunnel(std::string) {
  co_return std::nullopt;
}

}  // namespace kestrune
