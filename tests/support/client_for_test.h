// The tests' door into a client's guarded state: planting table entries and
// session facts, and reading what the public operations do not show. The
// program itself never uses it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "client/client.h"

namespace kestrune {

class ClientForTest {
 public:
  using Table = std::map<std::string, std::shared_ptr<LocalTunnel>>;

  // A copy of the table; the entries themselves are shared.
  static Table tunnels(Client& c) {
    std::shared_lock lk(c.mu);
    return c.tunnels;
  }
  // Puts an entry into the table under its definition's name.
  static void plantTunnel(Client& c, std::shared_ptr<LocalTunnel> t) {
    std::unique_lock lk(c.mu);
    c.tunnels[t->def.Name] = std::move(t);
  }
  // Changes the configuration record under the client's lock, as the console
  // would, without saving it.
  static void editConfig(Client& c, const std::function<void(Config&)>& f) {
    std::unique_lock lk(c.mu);
    f(*c.cfg);
  }
  // The facts a session stores once the server accepted the client.
  static void plantSession(Client& c, std::string publicHost, int64_t dataPort,
                           std::chrono::system_clock::time_point connectedAt, int64_t sessions) {
    std::unique_lock lk(c.mu);
    c.publicHost = std::move(publicHost);
    c.dataPort = dataPort;
    c.connectedAt = connectedAt;
    c.sessions = sessions;
  }
  static bool connected(Client& c) {
    std::shared_lock lk(c.mu);
    return c.conn != nullptr;
  }

  // The client's own steps, run one at a time.
  static void setConn(Client& c, std::shared_ptr<ControlConn> conn) { c.setConn(std::move(conn)); }
  static boost::asio::awaitable<Error> send(Client& c, Message m) { return c.send(std::move(m)); }
  static boost::asio::awaitable<void> registerTunnels(Client& c) { return c.registerTunnels(); }
  static void applyRegisterResult(Client& c, const Message& m) { c.applyRegisterResult(m); }
  static void rebuildTunnels(Client& c) { c.rebuildTunnels(); }
  static void applyServerTunnels(Client& c, const std::vector<TunnelDef>& list) {
    c.applyServerTunnels(list);
  }
  static std::shared_ptr<LocalTunnel> findTunnel(Client& c, const std::string& name) {
    return c.findTunnel(name);
  }
};

}  // namespace kestrune
