#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

namespace kestrune {

// How many threads run the I/O: one for every two processors, 1 to 4. Each
// extra thread that shares the reactor adds a cross-thread wake-up to every
// socket event, which on a two-core box costs a quarter of a forwarded round
// trip and a third of the connection set-up rate, while one thread already
// relays several GiB/s. Given to the io_context as its concurrency hint: with
// one thread, completions of its own stay in a queue of that thread.
int IoThreadCount();

// Starts the fixed pool of IoThreadCount() threads that run `io` for the
// rest of the process; the caller keeps `io` from running out of work. The
// threads block SIGINT and SIGTERM, so that only the main thread ever takes
// them. A task that ends with an exception is reported through `report` and
// the thread goes on running the other tasks.
void StartThreadPool(boost::asio::io_context& io, std::function<void(const std::string&)> report);

// Blocks SIGINT and SIGTERM in the calling thread: from here on they stay
// pending for WaitStopSignal instead of ending the process.
void BlockStopSignals();
// Waits for SIGINT or SIGTERM; call BlockStopSignals first. The signals stay
// blocked afterwards, so later ones are ignored.
void WaitStopSignal();

}  // namespace kestrune
