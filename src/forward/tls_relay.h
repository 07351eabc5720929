#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "forward/local_tunnel.h"
#include "net/tls_socket.h"

namespace kestrune {

// Relays a forwarded connection whose data channel speaks TLS, as
// StartRelay does a plain one: data-channel bytes go to the local
// connection and count as `inBytes`, the other way as `outBytes`, each
// total added once when its direction ends; an end of stream is passed on
// as a half-close (toward the server: the closing alert, then the TCP
// half-close). When both directions have ended the connection is counted
// out of the entry and the local connection is closed, then the data
// channel. A failure in either direction ends both. A null `entry` counts
// nothing (PlainSideOf's sessions count for themselves).
//
// The bytes pass through user space, where OpenSSL works on them anyway.
// One small object holds both sockets and both directions' state, watched
// by the relays' own epoll set (RelayPoll) as a plain relay's bulk sockets
// are; an idle connection holds no copy buffer and, once it waits to read,
// no TLS record buffers. Returns at once; the sockets must belong to an
// io_context.
void StartTlsRelay(std::shared_ptr<LocalTunnel> entry, boost::asio::ip::tcp::socket local,
                   std::unique_ptr<TlsSocket> data);

// A data channel that speaks TLS, seen as a plain stream: the returned
// socket (one end of a socket pair) reads what the server sends and sends
// what is written to it, until either side ends. It lives on `data`'s
// executor. UDP sessions run their framing on it unchanged. Nothing when no
// socket pair could be made.
std::optional<boost::asio::ip::tcp::socket> PlainSideOf(std::unique_ptr<TlsSocket> data);

}  // namespace kestrune
