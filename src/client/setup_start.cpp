#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.h"
#include "common/memtrim.h"
#include "forward/forward_common.h"

namespace kestrune {

namespace asio = boost::asio;

void Client::startSetup(Message m) {
  // Set-ups queue per tunnel: a tunnel whose target never answers keeps
  // its own requests waiting, not those of the others.
  std::string lane = m.Tunnel;
  // Waiting counts toward the local dial's limit; a UDP set-up has no local
  // dial, and its request waits for its turn however long that takes.
  const auto until = m.UDP ? SetupQueue<SetupRequest>::Clock::time_point::max()
                           : std::chrono::steady_clock::now() + timing.localDial;
  std::optional<SetupRequest> now = setups.admit(lane, SetupRequest{std::move(m), until}, until);
  if (!now) {
    if (setups.claimSweep(lane)) {
      asio::co_spawn(
          ForwardExecutor(io),
          [self = shared_from_this(), lane = std::move(lane)]() mutable {
            return self->sweepSetups(std::move(lane));
          },
          asio::detached);
    }
    return;
  }
  // Each set-up in flight is a task of its own so that slow local dials
  // never hold up the control reader; when one ends, its task goes on with
  // the request of its tunnel that waited longest.
  asio::co_spawn(
      ForwardExecutor(io),
      [self = shared_from_this(), lane = std::move(lane),
       next = std::move(now)]() mutable -> asio::awaitable<void> {
        while (next) {
          co_await self->handleNewConn(std::move(next->m), next->until);
          // What the set-up allocated is free only now, possibly long after
          // its request came in: the next trim must not skip it.
          NoteMemoryChurn();
          next = self->setups.finish(lane);
        }
      },
      asio::detached);
}

// Sleeps until the lane's oldest waiting request runs out, answers it and
// any others that ran out with it, and so on while requests wait.
asio::awaitable<void> Client::sweepSetups(std::string lane) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto expired = setups.expire(lane, std::chrono::steady_clock::now());
    for (SetupRequest& r : expired.gone) co_await handleNewConn(std::move(r.m), r.until);
    if (!expired.next) co_return;
    timer.expires_at(*expired.next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

SetupCounts Client::Setups() const {
  return setups.counts();
}

}  // namespace kestrune
