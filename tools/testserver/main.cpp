#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>

#include "common/stdio.h"
#include "options.h"
#include "say.h"
#include "server.h"

using namespace kestrune;
using namespace kestrune::testserver;

int main(int argc, char** argv) {
  Options opt;
  if (Error e = ParseOptions(argc, argv, opt)) {
    WriteStderr("kestrune-testserver: " + *e + "\n(see --help)\n");
    return 2;
  }
  if (opt.help) {
    WriteStdout(UsageText());
    FlushStdout(std::chrono::seconds(5));
    return 0;
  }
  // One thread runs everything, so the server's state needs no locks.
  boost::asio::io_context io(1);
  Server server(io.get_executor(), std::move(opt));
  if (Error e = server.listen()) {
    WriteStderr("kestrune-testserver: " + *e + "\n");
    return 1;
  }
  server.start();
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([](const boost::system::error_code&, int) {
    // Pending coroutines refer to the server; leave without unwinding them.
    WriteStdout("testserver: stopped\n");
    FlushStdout(std::chrono::seconds(1));
    std::_Exit(0);
  });
  WriteStdout(server.readyLine());
  for (;;) {
    try {
      io.run();
      return 0;
    } catch (const std::exception& e) {
      // A fault in one connection's handling must not end the others.
      Say("internal error: %s", e.what());
    }
  }
}
