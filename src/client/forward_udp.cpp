#include "client/client.h"

namespace kestrune {

boost::asio::awaitable<void> Client::handleNewUDP(Message) {
  co_return;
}

}  // namespace kestrune
