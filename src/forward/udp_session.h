#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "common/timing.h"
#include "forward/local_tunnel.h"

namespace kestrune {

// Carries one UDP session's datagrams both ways and returns at once; the
// sockets belong to the session from here on. `sock` is connected to the
// local target; `data` is the data channel, its preamble already written.
// Datagrams from the target go out as frames and count as `outBytes`, frames
// from the server are sent to the target and count as `inBytes`, each batch
// as it goes. The session ends when the target has been silent for `idle`,
// on a receive failure, on a failed frame write, or once the server-to-local
// side has stopped; then it is counted out of the entry (activeConns,
// lastActive) and the data channel is closed, then the UDP socket.
//
// Both sockets must run on one executor that serialises their handlers.
void StartUDPSession(std::shared_ptr<LocalTunnel> entry, boost::asio::ip::udp::socket sock,
                     boost::asio::ip::tcp::socket data, Timing::ms idle);

}  // namespace kestrune
