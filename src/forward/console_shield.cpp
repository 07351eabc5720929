/*
 * Decides whether a forwarded connection has reached the local console. guard records the
 * listening endpoint, covers compares a connection's peer with it after bringing addresses to one
 * form, and shouldLog limits the refusal messages per tunnel. One mutex protects the endpoint and
 * the log times.
 */
#include "forward/console_shield.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace kestrune {

namespace asio = boost::asio;

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

// An IPv4 address reached through a dual-stack socket counts as itself, and
// a connection to an unspecified address lands on loopback.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified()) {
    if (a.is_v4()) return asio::ip::address_v4::loopback();
    return asio::ip::address_v6::loopback();
  }
  return a;
}

// Takes AF_INET or AF_INET6 only, since any other family would be copied with the IPv6 size; the
// caller filters the rest out.
asio::ip::address fromSockaddr(const sockaddr* sa) {
  asio::ip::tcp::endpoint ep;
  const size_t size = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(ep.data(), sa, size);
  return ep.address();
}

}  // namespace

bool ThisMachineHas(const asio::ip::address& addr) {
  if (addr.is_loopback()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    found = fromSockaddr(i->ifa_addr) == addr;
  }
  ::freeifaddrs(list);
  return found;
}

void ConsoleShield::guard(const asio::ip::address& addr, uint16_t port) {
  std::lock_guard lk(mu_);
  listen_.emplace(addr, port);
}

bool ConsoleShield::covers(asio::ip::address addr, uint16_t port) const {
  std::optional<std::pair<asio::ip::address, uint16_t>> at;
  {
    // Copies the endpoint so that the lock is free again before own_ runs, which may query the
    // system's interfaces.
    std::lock_guard lk(mu_);
    at = listen_;
  }
  if (!at || at->second != port) return false;
  addr = plain(addr);
  const asio::ip::address& listen = at->first;
  if (!listen.is_unspecified()) return addr == plain(listen);
  // A wildcard IPv4 socket takes IPv4 only; the console's IPv6 wildcard
  // takes both families.
  if (listen.is_v4() && !addr.is_v4()) return false;
  return own_(addr);
}

bool ConsoleShield::shouldLog(const std::string& tunnel) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  auto [it, fresh] = lastLog_.try_emplace(tunnel, now);
  if (fresh) return true;
  // A refused call leaves the stored time alone, so the minute runs from the last logged line:
  // calls at 0, 30 and 60 seconds give true, false, true.
  if (now - it->second < kLogEvery) return false;
  it->second = now;
  return true;
}

}  // namespace kestrune
