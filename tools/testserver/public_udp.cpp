/*
 * Carries datagrams between public UDP peers and the client. ServeUdpPort receives for all peers
 * of a port, sorts datagrams by sender address into an outbox per peer, and starts a session for
 * each new sender. The session asks the client for a data channel, then runs one coroutine per
 * direction until both have ended. The peer's closed flag and the closing of the data channel are
 * how each direction stops the other.
 */
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/udp_frame.h"
#include "public_ports.h"
#include "say.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Frames are read through a buffer this big, several in one read.
constexpr size_t kFrameReadBuffer = 16384;

// Public peer to client: each datagram as one frame on the data channel.
asio::awaitable<void> toClient(UdpPeer& peer, tcp::socket& dc) {
  for (;;) {
    // The hour is no idle limit: when it passes with nothing queued, the loop just waits again.
    co_await peer.wake.waitFor([&] { return !peer.outbox.empty() || peer.closed; },
                               std::chrono::hours(1));
    if (peer.closed) break;
    if (peer.outbox.empty()) continue;
    // The datagram stays in the outbox while it is written. More may be appended meanwhile, as
    // adding at the end of a deque leaves references to its elements valid.
    if (co_await WriteUDPFrame(dc, peer.outbox.front())) break;
    peer.outbox.pop_front();
  }
  peer.closed = true;
  boost::system::error_code ec;
  // Makes the pending read in toPeer fail, so that direction ends too.
  dc.close(ec);
}

// Client to public peer: each frame as one datagram.
asio::awaitable<void> toPeer(PublicPort& p, udp::endpoint to, UdpPeer& peer, tcp::socket& dc) {
  asio::buffered_read_stream<tcp::socket&> in(dc, kFrameReadBuffer);
  for (;;) {
    UDPFrame frame = co_await ReadUDPFrame(in);
    if (frame.ec) break;
    boost::system::error_code ec;
    co_await p.udp->async_send_to(asio::buffer(frame.payload), to,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  peer.closed = true;
  peer.wake.notify();
}

asio::awaitable<void> servePeer(Server& s, std::shared_ptr<PublicPort> p, udp::endpoint from,
                                std::shared_ptr<UdpPeer> peer) {
  Message m;
  m.Tunnel = p->name;
  m.UDP = true;
  std::optional<DataChannel> dc;
  if (s.sendNewConn(m, true)) {
    Say("tunnel %s: udp peer %s:%d, newConn %s sent", p->name, from.address().to_string(),
        static_cast<int>(from.port()), m.ConnID);
    dc = co_await s.pairing.await(m.ConnID);
  } else {
    Say("tunnel %s: udp datagram dropped, no client online", p->name);
  }
  if (dc) {
    // The && waits for both directions, so *peer and *dc outlive the references the two hold.
    co_await (toClient(*peer, *dc) && toPeer(*p, from, *peer, *dc));
    Say("connection %s ended", m.ConnID);
  }
  // With the entry gone, the next datagram from this address starts a new session.
  if (auto it = p->peers.find(from); it != p->peers.end() && it->second == peer) p->peers.erase(it);
}

}  // namespace

asio::awaitable<void> ServeUdpPort(Server& s, std::shared_ptr<PublicPort> p) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    size_t n = co_await p->udp->async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!p->udp->is_open()) co_return;
    if (ec) continue;
    auto& peer = p->peers[from];
    if (!peer) {
      peer = std::make_shared<UdpPeer>(s.ex);
      asio::co_spawn(s.ex, servePeer(s, p, from, peer), asio::detached);
    }
    peer->outbox.emplace_back(buf.begin(), buf.begin() + n);
    peer->wake.notify();
  }
}

}  // namespace kestrune::testserver
