// What one large control message costs the client: the memory it takes
// while it is decoded (peak resident size above the baseline, each case in a
// child process of its own) and the longest stall of the I/O thread while it
// arrives over a socket and is decoded, as seen by a 1 ms ticker standing in
// for the established tunnels. Parsing the whole value into a document, the
// first half of the way the client decoded before, is measured beside it for
// comparison.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "proto/control_reader.h"

namespace asio = boost::asio;
using namespace kestrune;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kSize = 16 << 20;

int64_t statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

// A message of exactly `size` bytes whose bulk is `fill` under `key`.
std::string message(std::string_view key, bool array, size_t size) {
  std::string head = std::string(R"({"type":"reload",")") + std::string(key) + "\":";
  std::string out = head + (array ? "[" : "\"");
  const std::string_view tail = array ? "]}" : "\"}";
  while (out.size() + tail.size() + 3 <= size) out += array ? "1," : "zz";
  if (array) out += "1";
  while (out.size() + tail.size() < size) out += array ? " " : "z";
  return out + std::string(tail);
}

Result<bool> decodeStream(const std::string& text) {
  ControlReader r;
  size_t done = 0;
  for (;;) {
    Message m;
    Result<bool> got = r.next(m);
    if (!got || *got) return got;
    std::span<char> space = r.space();
    size_t n = std::min(space.size(), text.size() - done);
    if (n == 0) return Failure{r.endOfStream()};
    std::memcpy(space.data(), text.data() + done, n);
    r.commit(n);
    done += n;
  }
}

bool parseDocument(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return !ec && v.is_object();
}

// Peak resident growth in MiB while decoding, measured in a child.
double peakMiB(const std::string& text, bool document) {
  int pid = fork();
  if (pid == 0) {
    // The child starts out with the parent's pages: it hands back the free
    // memory it inherited, so that decoding cannot reuse pages that are
    // already resident and go uncounted, and starts its peak from there.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    int64_t base = statusKiB("VmRSS:");
    bool ok = document ? parseDocument(text) : bool(decodeStream(text));
    int64_t peak = statusKiB("VmHWM:");
    std::printf("%.1f%s", double(peak - base) / 1024, ok ? "" : " (refused)");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}

// The longest gap of a 1 ms ticker on the only I/O thread while `text`
// arrives over a loopback connection and is decoded, in ms.
double stallMs(const std::string& text) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket in(io);
  std::thread sender([&, port = acc.local_endpoint().port()] {
    asio::io_context own;
    asio::ip::tcp::socket out(own);
    out.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(out, asio::buffer(text));
    out.shutdown(asio::socket_base::shutdown_send);
    char c;
    boost::system::error_code ec;
    out.read_some(asio::buffer(&c, 1), ec);
  });
  acc.accept(in);
  bool reading = true;
  double worst = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        auto last = Clock::now();
        while (reading) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
          auto now = Clock::now();
          worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
          last = now;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ControlReader r;
        for (;;) {
          Message m;
          Result<bool> got = r.next(m);
          if (!got || *got) break;
          std::span<char> space = r.space();
          auto [ec, n] = co_await in.async_read_some(asio::buffer(space.data(), space.size()),
                                                     asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          r.commit(n);
        }
        reading = false;
        in.close();
      },
      asio::detached);
  io.run();
  sender.join();
  return worst;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"16 MiB array under an unknown key", message("x", true, kSize)},
      {"16 MiB text in a known field (error)", message("error", false, kSize)},
      {"16 MiB text under an unknown key", message("x", false, kSize)},
  };
  std::printf(
      "| message | peak above baseline, MiB (stream decoder) | (document parse) | "
      "longest I/O-thread stall, ms |\n|---|---|---|---|\n");
  for (const auto& c : cases) {
    std::printf("| %s | ", c.name);
    std::fflush(stdout);
    peakMiB(c.text, false);
    std::printf(" | ");
    std::fflush(stdout);
    peakMiB(c.text, true);
    std::printf(" | %.1f |\n", stallMs(c.text));
  }
  return 0;
}
