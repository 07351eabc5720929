/*
 * Opens and closes the public listeners to match a list of tunnels. Both entry points share apply,
 * which checks each tunnel, lets ensure reuse or open its port, reports through a callback, and at
 * the end closes what the same source no longer lists. The map open_ is shared by the client's and
 * the server's tunnels, so a name belongs to one source at a time. Each listener is served by its
 * own coroutine, which shares ownership of the PublicPort.
 */
#include "public_ports.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "json/json_writer.h"
#include "listen.h"
#include "say.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;

namespace {

Error check(const TunnelDef& t, const std::set<std::string>& seen) {
  std::string type = NormalizeType(t.Type);
  if (t.Name.empty()) return std::string("隧道名称不能为空");
  if (seen.count(t.Name)) return "隧道名称重复：" + t.Name;
  if (type != "tcp" && type != "udp" && type != "http") return "不支持的隧道类型：" + t.Type;
  if (t.RemotePort < 0 || t.RemotePort > 65535) {
    return "远程端口无效：" + std::to_string(t.RemotePort);
  }
  return std::nullopt;
}

}  // namespace

// Ends the pending accept or receive, which lets the serving coroutine finish; that coroutine's
// shared_ptr keeps the object alive until then.
void PublicPort::close() {
  boost::system::error_code ec;
  if (tcp) tcp->close(ec);
  if (udp) udp->close(ec);
}

std::vector<TunnelResult> PublicPorts::applyClient(const std::vector<TunnelDef>& list) {
  std::vector<TunnelResult> out;
  apply(list, "client", [&](size_t i, const Error& e, int port) {
    TunnelResult r;
    r.Name = list[i].Name;
    r.OK = !e;
    r.Error = e.value_or("");
    r.RemotePort = port;
    out.push_back(std::move(r));
  });
  return out;
}

void PublicPorts::applyServer(std::vector<TunnelDef>& list) {
  apply(list, "server", [&](size_t i, const Error& e, int port) {
    TunnelDef& t = list[i];
    if (e) {
      Say("server tunnel %s: %s", t.Name, *e);
    } else if (port != 0) {
      // apply reads this same list, but is done with the entry by now. Storing the chosen port
      // means that applying the list again asks for that port and keeps the listener.
      t.RemotePort = port;
    }
  });
}

void PublicPorts::apply(const std::vector<TunnelDef>& list, const std::string& source,
                        const std::function<void(size_t, const Error&, int)>& each) {
  std::set<std::string> seen, kept;
  for (size_t i = 0; i < list.size(); ++i) {
    const TunnelDef& t = list[i];
    int port = 0;
    Error e = check(t, seen);
    if (!e && NeedPort(t.Type)) e = ensure(t, source, port);
    seen.insert(t.Name);
    // A refused duplicate does not undo the first entry: with two tunnels named a, the first puts
    // a in kept and stays open.
    if (!e) kept.insert(t.Name);
    each(i, e, port);
  }
  closeOthers(kept, source);
}

Error PublicPorts::ensure(const TunnelDef& t, const std::string& source, int& port) {
  std::string type = NormalizeType(t.Type);
  if (auto it = open_.find(t.Name); it != open_.end()) {
    PublicPort& old = *it->second;
    if (old.source != source) return "隧道名称已被占用：" + t.Name;
    // Port 0 means any port will do, so a listener on 40001 is kept for a request of 0 or 40001
    // and replaced for 40002.
    if (old.type == type && (t.RemotePort == 0 || t.RemotePort == old.port)) {
      port = old.port;
      return std::nullopt;
    }
    old.close();
    open_.erase(it);
  }
  auto p = std::make_shared<PublicPort>();
  p->name = t.Name;
  p->type = type;
  p->source = source;
  std::string err;
  int want = static_cast<int>(t.RemotePort);
  if (type == "tcp") {
    if ((p->tcp = ListenTcp(s_.ex, s_.opt.host, want, err)))
      p->port = p->tcp->local_endpoint().port();
  } else if ((p->udp = BindUdp(s_.ex, s_.opt.host, want, err))) {
    p->port = p->udp->local_endpoint().port();
  }
  // A bound socket does not report port 0, so 0 here means that listening failed and err holds the
  // reason.
  if (p->port == 0) return "端口 " + std::to_string(want) + " 无法监听：" + err;
  Say("tunnel %s: public %s port %d open", p->name, type, p->port);
  open_[t.Name] = p;
  port = p->port;
  asio::co_spawn(s_.ex, type == "tcp" ? ServeTcpPort(s_, p) : ServeUdpPort(s_, p), asio::detached);
  return std::nullopt;
}

void PublicPorts::closeOthers(const std::set<std::string>& keep, const std::string& source) {
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second->source == source && !keep.count(it->first)) {
      Say("tunnel %s: public port %d closed", it->first, it->second->port);
      it->second->close();
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string PublicPorts::describe() const {
  JsonWriter w;
  w.beginObject();
  for (const auto& [name, p] : open_) w.field(name, p->port);
  w.endObject();
  return w.take();
}

}  // namespace kestrune::testserver
