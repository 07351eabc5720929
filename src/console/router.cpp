#include "console/router.h"

#include "client/client.h"
#include "console/embedded.h"
#include "console/handlers.h"
#include "console/reply.h"
#include "console/url.h"

namespace kestrune::console {
namespace {

// Routes a page elsewhere must not be able to trigger.
bool changesState(std::string_view path, const Request& req) {
  return path == "/api/tunnels/save" || path == "/api/tunnels/delete" || path == "/api/reconnect" ||
         (path == "/api/config" && req.method_string() == "POST");
}

}  // namespace

boost::asio::awaitable<Response> route(Console& con, const Request& req) {
  std::string_view raw = splitTarget(req.target()).path;
  std::string path = percentDecode(raw, false).value_or(std::string(raw));
  if (!path.starts_with('/')) path = "/" + path;
  if (Error e = con.guard.check(req, changesState(path, req))) {
    co_return fail(req, http::status::forbidden, *e);
  }
  Client& c = *con.client;
  if (path == "/api/status") co_return hStatus(c, req);
  if (path == "/api/logs") co_return hLogs(c, req);
  if (path == "/api/tunnels/save") co_return co_await hTunnelSave(c, req);
  if (path == "/api/tunnels/delete") co_return co_await hTunnelDelete(c, req);
  if (path == "/api/config") co_return co_await hConfig(c, req);
  if (path == "/api/reconnect") co_return hReconnect(c, req);
  co_return hStatic(req, path, EmbeddedFiles());
}

}  // namespace kestrune::console
