#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>

#include "common/files.h"
#include "common/journal.h"
#include "common/stdio.h"
#include "common/text.h"
#include "common/timefmt.h"

namespace kestrune {
namespace {

// The file is moved aside when it has grown beyond this size: at start, and
// by the write that takes it there.
constexpr off_t kRotateAbove = 8 * 1024 * 1024;

constexpr std::string_view kLevels[] = {"INFO", "OK", "WARN", "ERROR"};

bool quietRequested() {
  const char* q = std::getenv("KESTRUNE_QUIET");
  return q != nullptr && *q != '\0';
}

std::string logPath(const std::string& dir) {
  std::string path = dir;
  if (path.back() != '/') path += '/';
  return path + "kestrune.log";
}

// Opens the file for appending; size is what it holds already.
int openLogFile(const std::string& path, off_t& size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  struct stat st {};
  size = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return fd;
}

int openRotated(const std::string& dir, const std::string& path, off_t& size) {
  MakeDirAll(dir, 0755);  // a failure shows up when the file is opened
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    ::rename(path.c_str(), (path + ".1").c_str());
  }
  return openLogFile(path, size);
}

}  // namespace

std::string BoundedLogMessage(std::string msg) {
  if (msg.size() <= kMaxLogMessage) return msg;
  const std::string mark = Format("…（共 %d 字节）", static_cast<int64_t>(msg.size()));
  size_t keep = kMaxLogMessage - mark.size();
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(msg[keep]) & 0xC0) == 0x80) --keep;
  msg.resize(keep);
  msg += mark;
  msg.shrink_to_fit();
  return msg;
}

Logger::Logger(const std::string& dir, int capacity)
    : cap_(capacity < 0 ? 0 : capacity),
      console_(!quietRequested()),
      journal_(console_ && StdoutIsJournal()) {
  ring_.reserve(static_cast<size_t>(cap_));
  if (dir.empty()) return;
  path_ = logPath(dir);
  fd_ = openRotated(dir, path_, size_);
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::log(std::string_view level, std::string msg) {
  msg = BoundedLogMessage(std::move(msg));
  std::string time = NowText();
  // The ring keeps the text as it came; the two copies meant for reading
  // show controls as escapes, so one entry is one line and a server's text
  // cannot move the cursor, retitle the window or forge entries.
  std::string shown = fd_ >= 0 || console_ ? VisibleControls(msg) : "";
  std::string fileLine = fd_ >= 0 ? Format("%s [%s] %s\n", time, level, shown) : "";
  std::string consoleLine =
      console_
          ? Format("%s%s [%-5s] %s\n", journal_ ? JournalPrefix(level) : "", time, level, shown)
          : "";
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (kLevels[i] == level) counts_[i].fetch_add(1);
  }
  {
    std::lock_guard lock(mu_);
    keep(++seq_, time, level, msg);
    // One write per line: with O_APPEND the line lands whole. A failed or
    // short write (a full disk) is ignored like any other.
    if (!fileLine.empty()) {
      rotateIfFull();
      ssize_t n = ::write(fd_, fileLine.data(), fileLine.size());
      if (n > 0) size_ += n;
    }
  }
  if (!consoleLine.empty()) WriteStdout(consoleLine);
}

// Called under mu_ before each line. A running client's file stays bounded
// too: once a write has taken it past the limit, it is moved aside as at
// start and the next line starts a fresh file. When the fresh file cannot
// be opened, writing goes on where it was.
void Logger::rotateIfFull() {
  if (size_ <= kRotateAbove) return;
  ::rename(path_.c_str(), (path_ + ".1").c_str());
  off_t size = 0;
  int fd = openLogFile(path_, size);
  if (fd < 0) return;
  ::close(fd_.exchange(fd));
  size_ = size;
}

std::vector<std::pair<std::string, int64_t>> Logger::Counts() const {
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    out.emplace_back(std::string(kLevels[i]), counts_[i].load());
  }
  return out;
}

// Once the ring is full, the oldest entry's strings take the new text in
// place. A burst of thousands of entries then leaves the ring where it was,
// instead of its last few hundred strings spread over the memory the burst
// used, each one keeping a page of it from going back to the system.
void Logger::keep(int64_t seq, std::string_view time, std::string_view level,
                  std::string_view msg) {
  const size_t cap = static_cast<size_t>(cap_);
  if (cap == 0) return;
  if (ring_.size() < cap) {
    ring_.push_back(Kept{seq, std::pmr::string(time, &texts_), std::pmr::string(level, &texts_),
                         std::pmr::string(msg, &texts_)});
    return;
  }
  Kept& e = ring_[next_];
  e.Seq = seq;
  e.Time.assign(time);
  e.Level.assign(level);
  e.Msg.assign(msg);
  next_ = (next_ + 1) % cap;
}

const Logger::Kept& Logger::at(size_t i) const {
  return ring_[(next_ + i) % ring_.size()];
}

std::pair<std::vector<LogEntry>, int64_t> Logger::Snapshot(int64_t after, int limit) {
  std::lock_guard lock(mu_);
  // The ring is in Seq order: walk back from the newest to the first entry
  // that qualifies, stopping at the limit, and copy only those.
  const size_t n = ring_.size();
  size_t take = 0;
  while (take < n && at(n - 1 - take).Seq > after &&
         (limit <= 0 || take < static_cast<size_t>(limit))) {
    ++take;
  }
  std::vector<LogEntry> out;
  out.reserve(take);
  for (size_t i = n - take; i < n; ++i) {
    const Kept& e = at(i);
    out.push_back(LogEntry{e.Seq, std::string(e.Time), std::string(e.Level), std::string(e.Msg)});
  }
  return {std::move(out), n == 0 ? 0 : at(n - 1).Seq};
}

std::shared_ptr<Logger> NewLogger(const std::string& dir, int capacity) {
  return std::make_shared<Logger>(dir, capacity);
}

}  // namespace kestrune
