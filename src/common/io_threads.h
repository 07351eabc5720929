#pragma once

namespace kestrune {

// How many threads run the I/O: one for every two processors the process may
// run on, 1 to 4. Each extra thread that shares the reactor adds a
// cross-thread wake-up to every socket event, which on a two-core box costs a
// quarter of a forwarded round trip and a third of the connection set-up
// rate, while one thread already relays several GiB/s. Given to the
// io_context as its concurrency hint: with one thread, completions of its
// own stay in a queue of that thread.
int IoThreadCount();

}  // namespace kestrune
