#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "forward/local_tunnel.h"
#include "forward/pipe_pool.h"

namespace kestrune {

// Relays a forwarded connection both ways and returns at once; the sockets
// belong to the relay from here on. Data-channel bytes go to the local
// connection and count as `inBytes`, the other way as `outBytes`; each
// direction adds its total once, when it ends, and passes the end of stream
// on with a half-close. When both directions have ended, the connection is
// counted out of the entry (activeConns, lastActive) and the local
// connection is closed, then the data channel.
//
// One small object holds the two sockets and both directions' state; bytes
// move with non-blocking system calls, and the sockets are watched by an
// epoll set of the relay's own (RelayPoll), with read interest taken away
// while a direction cannot pass bytes on. An idle connection thus holds
// that object and its two descriptors' places in the set, nothing else: no
// thread, no coroutine frame, no pipe, no copy buffer. Small bursts are
// copied through a per-thread buffer; once a read comes back full, the bytes
// go socket to pipe to socket with splice(2) until the source drains.
//
// The sockets must belong to an io_context; from the first relay on, that
// io_context keeps a wait queued for the relays' events (stop it to end
// run()). `pipes` must outlive the relay.
void StartRelay(std::shared_ptr<LocalTunnel> entry, boost::asio::ip::tcp::socket local,
                boost::asio::ip::tcp::socket data, const PipeSource& pipes = kPooledPipes);

}  // namespace kestrune
