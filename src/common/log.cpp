#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include "common/files.h"
#include "common/json_writer.h"
#include "common/stdio.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace kestrune {
namespace {

// The file is moved aside at start when it has grown beyond this size.
constexpr off_t kRotateAbove = 8 * 1024 * 1024;

bool quietRequested() {
  const char* q = std::getenv("KESTRUNE_QUIET");
  return q != nullptr && *q != '\0';
}

int openLogFile(const std::string& dir) {
  MakeDirAll(dir, 0755);  // a failure shows up when the file is opened
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += "kestrune.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    ::rename(path.c_str(), (path + ".1").c_str());
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

void ToJson(JsonWriter& w, const LogEntry& e) {
  w.beginObject();
  w.field("seq", e.Seq);
  w.field("time", e.Time);
  w.field("level", e.Level);
  w.field("msg", e.Msg);
  w.endObject();
}

Logger::Logger(const std::string& dir, int capacity)
    : cap_(capacity < 0 ? 0 : capacity), console_(!quietRequested()) {
  if (!dir.empty()) fd_ = openLogFile(dir);
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::log(std::string_view level, std::string msg) {
  std::string time = NowText();
  // The ring keeps the text as it came; the two copies meant for reading
  // show controls as escapes, so one entry is one line and a server's text
  // cannot move the cursor, retitle the window or forge entries.
  std::string shown = fd_ >= 0 || console_ ? VisibleControls(msg) : "";
  std::string fileLine = fd_ >= 0 ? Format("%s [%s] %s\n", time, level, shown) : "";
  std::string consoleLine = console_ ? Format("%s [%-5s] %s\n", time, level, shown) : "";
  {
    std::lock_guard lock(mu_);
    items_.push_back(LogEntry{++seq_, std::move(time), std::string(level), std::move(msg)});
    while (items_.size() > static_cast<size_t>(cap_)) items_.pop_front();
    // One write per line: with O_APPEND the line lands whole. A failed or
    // short write (a full disk) is ignored like any other.
    if (!fileLine.empty()) {
      [[maybe_unused]] ssize_t n = ::write(fd_, fileLine.data(), fileLine.size());
    }
  }
  if (!consoleLine.empty()) WriteStdout(consoleLine);
}

std::pair<std::vector<LogEntry>, int64_t> Logger::Snapshot(int64_t after, int limit) {
  std::lock_guard lock(mu_);
  // The ring is in Seq order: walk back from the newest to the first entry
  // that qualifies, stopping at the limit, and copy only those.
  auto first = items_.end();
  while (first != items_.begin() && std::prev(first)->Seq > after &&
         (limit <= 0 || items_.end() - first < limit)) {
    --first;
  }
  std::vector<LogEntry> out(first, items_.end());
  int64_t last = items_.empty() ? 0 : items_.back().Seq;
  return {std::move(out), last};
}

std::shared_ptr<Logger> NewLogger(const std::string& dir, int capacity) {
  return std::make_shared<Logger>(dir, capacity);
}

}  // namespace kestrune
