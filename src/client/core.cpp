#include "client/client.h"

namespace kestrune {

std::shared_ptr<Client> Client::New(std::shared_ptr<Config> cfg, std::string dir,
                                    std::shared_ptr<Logger> log, boost::asio::any_io_executor io) {
  std::shared_ptr<Client> c(new Client());
  c->startedAt = std::chrono::steady_clock::now();
  c->cfg = std::move(cfg);
  c->dir = std::move(dir);
  c->log = std::move(log);
  c->io = io;
  return c;
}

void Client::setState(std::string, std::string) {}
void Client::setConn(std::shared_ptr<ControlConn>) {}
boost::asio::awaitable<Error> Client::send(Message) {
  co_return "尚未连接到服务端";
}
void Client::Close() {
  stopped = true;
}
void Client::RequestReconnect() {}

}  // namespace kestrune
