#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string_view>

#include "console/http.h"

namespace kestrune {
class Client;
}

namespace kestrune::console {

// The console's API handlers; the router picks them by path and method. Each
// builds the whole answer first and holds no lock while the caller writes it
// out.
boost::asio::awaitable<Response> hStatus(Client& c, const Request& req);
boost::asio::awaitable<Response> hLogs(Client& c, const Request& req);
boost::asio::awaitable<Response> hTunnelSave(Client& c, const Request& req);
boost::asio::awaitable<Response> hTunnelDelete(Client& c, const Request& req);
boost::asio::awaitable<Response> hConfigGet(Client& c, const Request& req);
boost::asio::awaitable<Response> hConfigPost(Client& c, const Request& req);
boost::asio::awaitable<Response> hReconnect(Client& c, const Request& req);
boost::asio::awaitable<Response> hHealth(Client& c, const Request& req);
boost::asio::awaitable<Response> hMetrics(Client& c, const Request& req);
// Serves files of `files` only; `path` is the decoded request path.
Response hStatic(const Request& req, std::string_view path,
                 const std::map<std::string_view, std::string_view>& files);

}  // namespace kestrune::console
