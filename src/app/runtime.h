#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>

#include "common/io_threads.h"

namespace kestrune {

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
