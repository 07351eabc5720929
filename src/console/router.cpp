#include "console/router.h"

#include <algorithm>
#include <span>

#include "client/client.h"
#include "console/embedded.h"
#include "console/handlers.h"
#include "console/reply.h"
#include "console/url.h"

namespace kestrune::console {
namespace {

using Handler = boost::asio::awaitable<Response> (*)(Client&, const Request&);

// One answer of the API. A route without a method takes every method; a path
// listed with methods answers others with 405. Routes that change something
// pass the browser guard's cross-site check first.
struct Route {
  std::string_view path;
  std::string_view method;  // empty: any method
  Handler handler;
  bool changes;
};

constexpr Route kRoutes[] = {
    {"/api/status", "", hStatus, false},
    {"/api/logs", "", hLogs, false},
    {"/api/tunnels/save", "POST", hTunnelSave, true},
    {"/api/tunnels/delete", "", hTunnelDelete, true},
    {"/api/config", "GET", hConfigGet, false},
    {"/api/config", "POST", hConfigPost, true},
    {"/api/reconnect", "", hReconnect, true},
    {"/healthz", "", hHealth, false},
    {"/metrics", "", hMetrics, false},
};

// The routes of one path, in table order (they stand together).
std::span<const Route> routesOf(std::string_view path) {
  const Route* first = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                    [&](const Route& r) { return r.path == path; });
  const Route* last =
      std::find_if(first, std::end(kRoutes), [&](const Route& r) { return r.path != path; });
  return {first, last};
}

// "只支持 GET/POST": the methods a path takes.
std::string allowedText(std::span<const Route> routes) {
  std::string text = "只支持 ";
  for (const Route& r : routes) {
    if (&r != routes.data()) text += "/";
    text += r.method;
  }
  return text;
}

}  // namespace

boost::asio::awaitable<Response> route(Console& con, const Request& req) {
  std::string_view raw = splitTarget(req.target()).path;
  std::string path = percentDecode(raw, false).value_or(std::string(raw));
  if (!path.starts_with('/')) path = "/" + path;
  std::span<const Route> routes = routesOf(path);
  auto match = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
    return r.method.empty() || r.method == req.method_string();
  });
  // A method the path does not take changes nothing, but is checked as
  // strictly as the path's strictest route.
  bool changes = match != routes.end() ? match->changes
                                       : std::any_of(routes.begin(), routes.end(),
                                                     [](const Route& r) { return r.changes; });
  if (Error e = con.guard.check(req, changes)) {
    co_return fail(req, http::status::forbidden, *e);
  }
  if (routes.empty()) co_return hStatic(req, path, EmbeddedFiles());
  if (match == routes.end()) {
    co_return fail(req, http::status::method_not_allowed, allowedText(routes));
  }
  co_return co_await match->handler(*con.client, req);
}

}  // namespace kestrune::console
