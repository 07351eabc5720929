#include "client/client.h"

namespace kestrune {

boost::asio::awaitable<void> Client::registerTunnels() {
  co_return;
}
void Client::applyRegisterResult(const Message&) {}
boost::asio::awaitable<void> Client::heartbeat(std::shared_ptr<StopSignal>) {
  co_return;
}

}  // namespace kestrune
