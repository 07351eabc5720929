#include "net/happy_eyeballs.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/timing.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint Ep(const char* addr, unsigned short port) {
  return {asio::ip::make_address(addr), port};
}

TEST(HappyEyeballs, FamiliesTakeTurnsIPv6First) {
  const auto a4 = Ep("198.18.0.1", 1), b4 = Ep("198.18.0.2", 1), c4 = Ep("198.18.0.3", 1);
  const auto a6 = Ep("fd00::1", 1), b6 = Ep("fd00::2", 1);
  struct Case {
    std::vector<tcp::endpoint> in, want;
  } cases[] = {
      {{}, {}},
      {{a4, b4}, {a4, b4}},
      {{a6, b6}, {a6, b6}},
      {{a4, a6}, {a6, a4}},
      {{a4, b4, c4, a6, b6}, {a6, a4, b6, b4, c4}},
      {{a6, b6, a4}, {a6, a4, b6}},
  };
  for (const auto& c : cases) EXPECT_EQ(InterleaveFamilies(c.in), c.want);
}

// Loopback stand-ins for the kinds of address a dial meets.
class Listener {
 public:
  // open: accepts; refused: nothing listens; silent: a full accept queue,
  // where the kernel drops every further SYN, as on a blackholed path.
  enum Kind { Open, Refused, Silent };

  explicit Listener(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (kind == Refused) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::listen(fd_, kind == Silent ? 0 : 8);
    if (kind == Silent) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~Listener() {
    for (int fd : {fd_, filler_})
      if (fd >= 0) ::close(fd);
  }
  tcp::endpoint at() const { return Ep("127.0.0.1", port_); }
  // Whether a connection waits to be accepted (never accepts it).
  bool reached() const {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1, filler_ = -1;
  unsigned short port_ = 0;
};

// The winner's socket lives on this context, so it must outlast every race.
// Its reactor's own descriptors are made at once, so that they are there
// before any count of open descriptors.
asio::io_context& RaceIo() {
  static asio::io_context io;
  static const bool reactorMade = [] {
    tcp::socket s(io);
    s.open(tcp::v4());
    return true;
  }();
  (void)reactorMade;
  return io;
}

int OpenDescriptors() {
  RaceIo();
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

RaceOutcome Race(std::vector<tcp::endpoint> eps, std::chrono::milliseconds limit) {
  asio::io_context& io = RaceIo();
  io.restart();
  auto fut =
      asio::co_spawn(io,
                     ConnectFirst(io.get_executor(), std::move(eps),
                                  std::chrono::steady_clock::now() + limit, Timing{}.attemptDelay),
                     asio::use_future);
  io.run();
  RaceOutcome out = fut.get();
  return out;
}

// Which address wins, and how a race without a winner ends. Each race has
// 5 s; a dial that tried its addresses one after the other would spend
// them all on a silent first address.
TEST(HappyEyeballs, FirstConnectionWins) {
  using K = Listener::Kind;
  struct Case {
    const char* name;
    std::vector<K> kinds;
    std::optional<size_t> winner;
    boost::system::error_code ec;
  } cases[] = {
      {"silent then open", {K::Silent, K::Open}, 1, {}},
      {"refused then open", {K::Refused, K::Open}, 1, {}},
      {"silent, refused, open", {K::Silent, K::Refused, K::Open}, 2, {}},
      {"two open", {K::Open, K::Open}, 0, {}},
      {"all refused", {K::Refused, K::Refused}, std::nullopt, asio::error::connection_refused},
      {"nothing to try", {}, std::nullopt, asio::error::host_not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Listener>> ls;
    std::vector<tcp::endpoint> eps;
    for (K k : c.kinds) eps.push_back(ls.emplace_back(std::make_unique<Listener>(k))->at());
    const int before = OpenDescriptors();
    RaceOutcome r = Race(eps, 5s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.ec, c.ec);
    ASSERT_EQ(r.sock.has_value(), c.winner.has_value());
    // Every loser is closed: only the winner's descriptor is left.
    EXPECT_EQ(OpenDescriptors(), before + (c.winner ? 1 : 0));
    if (!c.winner) continue;
    EXPECT_EQ(r.peer, eps[*c.winner]);
    EXPECT_TRUE(r.sock->is_open());
    EXPECT_TRUE(ls[*c.winner]->reached());
    // Nothing after the winner was tried.
    for (size_t i = *c.winner + 1; i < ls.size(); ++i) EXPECT_FALSE(ls[i]->reached()) << i;
  }
}

TEST(HappyEyeballs, DeadlineEndsEveryAttempt) {
  Listener a(Listener::Silent), b(Listener::Silent);
  const int before = OpenDescriptors();
  RaceOutcome r = Race({a.at(), b.at()}, 600ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.sock);
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace kestrune
