#include "client/client.h"

namespace kestrune {

boost::asio::awaitable<void> Client::Run() {
  co_return;
}
boost::asio::awaitable<Error> Client::session() {
  co_return std::nullopt;
}

}  // namespace kestrune
