/*
 * Admin commands that report what the client did or wait for it, along with the word and number
 * parsers that the other commands share. Reports read the Server's records directly. Waits hand a
 * condition and a limit in milliseconds to the shared notifier, and answer "err timeout" when the
 * limit passes first.
 */
#include <charconv>

#include "admin_commands.h"
#include "json/json_writer.h"
#include "public_ports.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;

namespace {

std::string jsonStrings(const std::vector<std::string>& list) {
  JsonWriter w;
  w.beginArray();
  for (const auto& item : list) w.string(item);
  w.endArray();
  return w.take();
}

}  // namespace

std::string TakeWord(std::string& args) {
  size_t start = args.find_first_not_of(' ');
  if (start == std::string::npos) {
    args.clear();
    return "";
  }
  size_t end = args.find(' ', start);
  // Without a following space `end` is npos, and substr cuts the huge length down to what is left.
  std::string word = args.substr(start, end - start);
  // Drops a single separator, so further spaces survive in free text: "2  hi" leaves " hi".
  args = end == std::string::npos ? "" : args.substr(end + 1);
  return word;
}

long ParseCount(const std::string& word) {
  long v = -1;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // An empty word or an overflow sets ec, "12x" stops before the end, and "-5" parses but is
  // negative; all give -1.
  if (ec != std::errc() || end != word.data() + word.size() || v < 0) return -1;
  return v;
}

asio::awaitable<std::string> CmdWait(Server& s, std::string args) {
  std::string type = TakeWord(args);
  long ms = ParseCount(TakeWord(args));
  if (type.empty() || ms < 0) co_return "err usage: wait TYPE MS";
  size_t found = 0;
  auto arrived = [&] {
    // Starts at this type's cursor, so a message that came before the command still counts. With
    // auth, heartbeat, auth received and the cursor at 0, the first wait takes index 0 and the
    // second index 2.
    for (size_t i = s.cursor[type]; i < s.received.size(); ++i) {
      if (s.received[i].type == type) {
        found = i;
        return true;
      }
    }
    return false;
  };
  if (!co_await s.changed.waitFor(arrived, std::chrono::milliseconds(ms))) {
    co_return "err timeout";
  }
  // Moves on success alone, so a wait that timed out can be repeated without losing a message.
  s.cursor[type] = found + 1;
  co_return "ok " + s.received[found].raw;
}

asio::awaitable<std::string> CmdCount(Server& s, std::string args) {
  std::string type = TakeWord(args);
  long n = 0;
  // Counts the whole record and leaves the cursor alone, so it does not disturb a later wait.
  for (const auto& r : s.received) n += r.type == type;
  co_return "ok " + std::to_string(n);
}

asio::awaitable<std::string> CmdLines(Server& s, std::string) {
  std::vector<std::string> raw;
  for (const auto& r : s.received) raw.push_back(r.raw);
  co_return "ok " + jsonStrings(raw);
}

asio::awaitable<std::string> CmdHeartbeat(Server& s, std::string) {
  co_return s.lastHeartbeat.empty() ? "err none" : "ok " + s.lastHeartbeat;
}

asio::awaitable<std::string> CmdPorts(Server& s, std::string) {
  co_return "ok " + s.ports->describe();
}

asio::awaitable<std::string> CmdDataChans(Server& s, std::string) {
  co_return "ok " + jsonStrings(s.pairing.seen());
}

asio::awaitable<std::string> CmdConns(Server& s, std::string) {
  co_return "ok " + std::to_string(s.connCount);
}

asio::awaitable<std::string> CmdWaitConns(Server& s, std::string args) {
  long n = ParseCount(TakeWord(args));
  long ms = ParseCount(TakeWord(args));
  if (n < 0 || ms < 0) co_return "err usage: waitconns N MS";
  // connCount goes up with an accepted connection and does not fall when one closes, so N means
  // connections so far, not open ones.
  bool ok =
      co_await s.changed.waitFor([&] { return s.connCount >= n; }, std::chrono::milliseconds(ms));
  co_return ok ? "ok " + std::to_string(s.connCount) : "err timeout";
}

asio::awaitable<std::string> CmdWaitClosed(Server& s, std::string args) {
  long ms = ParseCount(TakeWord(args));
  if (ms < 0) co_return "err usage: waitclosed MS";
  // Keeps hold of the connection that is current now, so a reconnect during the wait does not
  // change which one is watched. With none, the condition holds from the start.
  auto conn = s.current;
  bool ok = co_await s.changed.waitFor([&] { return !conn || conn->closed; },
                                       std::chrono::milliseconds(ms));
  co_return ok ? "ok" : "err timeout";
}

}  // namespace kestrune::testserver
