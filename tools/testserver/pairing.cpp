/*
 * Holds one slot per awaited connId until its data channel arrives, the client reports failure, or
 * time runs out. The order is expect, then await; arrive or fail may come between them, since the
 * slot keeps the outcome and await tests it before sleeping.
 */
#include "pairing.h"

#include "say.h"

namespace kestrune::testserver {

void Pairing::expect(const std::string& connId) {
  slots_[connId];
}

boost::asio::awaitable<std::optional<DataChannel>> Pairing::await(std::string connId) {
  // Also true when the slot is gone, so the wait ends at once for an id that was never expected.
  auto settled = [&] {
    auto it = slots_.find(connId);
    return it == slots_.end() || it->second.dc || it->second.failed;
  };
  co_await changed_.waitFor(settled, limit_);
  std::optional<DataChannel> dc;
  if (auto it = slots_.find(connId); it != slots_.end()) {
    dc = std::move(it->second.dc);
    if (!dc && !it->second.failed) Say("connection %s: no data channel in time", connId);
    slots_.erase(it);
  }
  co_return dc;
}

void Pairing::arrive(const std::string& connId, DataChannel dc) {
  seen_.push_back(connId);
  auto it = slots_.find(connId);
  if (it == slots_.end() || it->second.dc || it->second.failed) {
    Say("data channel for unknown connection %s closed", connId);
    // Returning destroys dc, which closes the socket.
    return;
  }
  Say("data channel for connection %s paired", connId);
  it->second.dc = std::move(dc);
  changed_.notify();
}

void Pairing::fail(const std::string& connId) {
  auto it = slots_.find(connId);
  if (it == slots_.end()) return;
  it->second.failed = true;
  changed_.notify();
}

}  // namespace kestrune::testserver
