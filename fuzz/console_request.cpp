// The console's request handling in-process: arbitrary bytes parsed as an
// HTTP request (method, target, headers, body) and routed to the handlers of
// a client that has no sockets. Every request must get an answer.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "client/client.h"
#include "console/router.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace kestrune;

namespace {

struct World {
  World() {
    setenv("KESTRUNE_QUIET", "1", 1);
    char tmp[] = "/tmp/kestrune-fuzz-console-XXXXXX";
    if (!mkdtemp(tmp)) std::abort();
    std::string dir = std::string(tmp) + "/";
    auto cfg = std::make_shared<Config>(defaultConfig());
    cfg->path = dir + "config.json";
    log = std::make_shared<Logger>("", 800);
    client = Client::New(cfg, dir, log, io.get_executor());
    con = std::make_unique<console::Console>(
        console::Console{client, io.get_executor(), log,
                         console::BrowserGuard{"127.0.0.1", "fuzzhost"}, Timing{}.headerLimit});
  }
  asio::io_context io;
  std::shared_ptr<Logger> log;
  std::shared_ptr<Client> client;
  std::unique_ptr<console::Console> con;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = parser.put(asio::buffer(data, size), ec);
  if (!ec && !parser.is_done() && used == size) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  console::Request req = parser.release();
  auto answer = asio::co_spawn(w.io, console::route(*w.con, req), asio::use_future);
  w.io.restart();
  while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) w.io.run_one();
  console::Response res = answer.get();
  if (res.result_int() < 200 || res.result_int() > 599) __builtin_trap();
  // What the handlers started (a reconnect after a settings change) runs out
  // of sight of later inputs.
  w.io.poll();
  return 0;
}
