#pragma once

#include <boost/asio/io_context.hpp>

namespace kestrune {

// Asio keeps the record of each descriptor its reactor has registered in a
// pool for reuse, and makes each of its shared strand locks on first use;
// neither ever goes back to the allocator. Made one at a time during a burst
// of connections, they would sit scattered among the burst's short-lived
// memory and keep hundreds of its pages resident after the rest is freed.
// Made here, before the I/O threads start, they sit together in a few pages
// of the main thread's heap. Records for up to `descriptors` descriptors at
// once are made (fewer when descriptors run out); a burst that holds more
// at once adds records of its own.
void ReserveIoRecords(boost::asio::io_context& io, int descriptors);

}  // namespace kestrune
