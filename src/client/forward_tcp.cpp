#include "client/client.h"

namespace kestrune {

boost::asio::awaitable<void> Client::handleNewConn(Message) {
  co_return;
}

}  // namespace kestrune
