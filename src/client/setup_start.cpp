#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/client.h"
#include "client/forward_common.h"
#include "common/memtrim.h"

namespace kestrune {

namespace asio = boost::asio;

void Client::startSetup(Message m) {
  // Set-ups queue per tunnel: a tunnel whose target never answers keeps
  // its own requests waiting, not those of the others.
  std::string lane = m.Tunnel;
  std::optional<Message> now = setups.admit(lane, std::move(m));
  if (!now) return;
  // Each set-up in flight is a task of its own so that slow local dials
  // never hold up the control reader; when one ends, its task goes on with
  // the request of its tunnel that waited longest.
  asio::co_spawn(
      ForwardExecutor(io),
      [self = shared_from_this(), lane = std::move(lane),
       next = std::move(now)]() mutable -> asio::awaitable<void> {
        while (next) {
          co_await self->handleNewConn(std::move(*next));
          // What the set-up allocated is free only now, possibly long after
          // its request came in: the next trim must not skip it.
          NoteMemoryChurn();
          next = self->setups.finish(lane);
        }
      },
      asio::detached);
}

SetupCounts Client::Setups() const {
  return setups.counts();
}

}  // namespace kestrune
