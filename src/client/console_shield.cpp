/*
 * Recognizes forwarded connections whose target is the local console, and refuses them. The
 * listening address is recorded through guard; until then covers matches nothing. Each shield
 * method takes the lock only for itself, so none is held while logging or awaiting.
 */
#include "client/console_shield.h"

#include "client/client.h"
#include "client/forward_common.h"

namespace kestrune {

namespace asio = boost::asio;

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

// An IPv4 address reached through a dual-stack socket counts as itself.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool local(const asio::ip::address& a) {
  return a.is_loopback() || a.is_unspecified();
}

}  // namespace

void ConsoleShield::guard(const asio::ip::address& addr, uint16_t port) {
  std::lock_guard lk(mu_);
  listen_.emplace(plain(addr), port);
}

bool ConsoleShield::covers(asio::ip::address addr, uint16_t port) const {
  std::optional<std::pair<asio::ip::address, uint16_t>> at;
  {
    std::lock_guard lk(mu_);
    at = listen_;
  }
  if (!at || at->second != port) return false;
  addr = plain(addr);
  return addr == at->first || (local(at->first) && local(addr));
}

// A suppressed refusal leaves the stored time alone, so steady traffic still logs: refusals at 0,
// 30 and 60 seconds give true, false, true.
bool ConsoleShield::shouldLog(const std::string& tunnel) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  auto [it, fresh] = lastLog_.try_emplace(tunnel, now);
  if (fresh) return true;
  if (now - it->second < kLogEvery) return false;
  it->second = now;
  return true;
}

asio::awaitable<bool> Client::refusedAsConsole(const ForwardTarget& t, const std::string& connId,
                                               const std::string& target,
                                               const asio::ip::address& addr, uint16_t port) {
  if (!consoleShield.covers(addr, port)) co_return false;
  // Only the log line is limited; the failure is reported for every refused connection.
  if (consoleShield.shouldLog(t.name)) {
    log->Warn("隧道 %s：%s %s", t.name, kConsoleRefusal, target);
  }
  co_await reportConnFailure(connId, kConsoleRefusal);
  co_return true;
}

}  // namespace kestrune
