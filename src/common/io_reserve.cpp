#include "common/io_reserve.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

namespace kestrune {

namespace asio = boost::asio;

namespace {

// Strands made to touch every strand lock slot: a strand's slot is a hash of
// its address and a counter over Asio's 193 slots, so this many leave one
// unmade with a chance below one in a million.
constexpr int kStrandProbes = 4096;

}  // namespace

void ReserveIoRecords(asio::io_context& io, int descriptors) {
  {
    std::vector<asio::ip::udp::socket> held;
    held.reserve(size_t(descriptors > 0 ? descriptors : 0));
    for (int i = 0; i < descriptors; ++i) {
      asio::ip::udp::socket s(io);
      boost::system::error_code ec;
      s.open(asio::ip::udp::v4(), ec);
      if (ec) break;
      held.push_back(std::move(s));
    }
  }  // closed: their records wait in the reactor's pool
  for (int i = 0; i < kStrandProbes; ++i) {
    auto s = asio::make_strand(io);
    (void)s;
  }
}

}  // namespace kestrune
