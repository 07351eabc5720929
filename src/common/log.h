#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/strfmt.h"

namespace kestrune {

// The most bytes one entry's message keeps. A longer text (a server can send
// messages of megabytes) is cut to end in a mark that gives its length, so
// the ring's 800 entries never hold more than a few MiB.
inline constexpr size_t kMaxLogMessage = 8 * 1024;

// msg itself when it fits kMaxLogMessage; otherwise its beginning, cut at a
// character boundary, and "…（共 N 字节）", together at most kMaxLogMessage.
std::string BoundedLogMessage(std::string msg);

// One event of the log.
struct LogEntry {
  int64_t Seq = 0;
  std::string Time;   // local time, YYYY-MM-DD HH:MM:SS
  std::string Level;  // "INFO", "OK", "WARN" or "ERROR"
  std::string Msg;
};

// The event log: a ring of recent entries for the console, the file
// kestrune.log, and standard output unless KESTRUNE_QUIET is set. It never
// fails its callers. It writes no colour codes, so the standard output copy
// reads the same in a terminal, a pipe or the journal, and a terminal that
// does not take output never holds up the caller (see WriteStdout). When
// standard output is the journal, each line starts with its level's
// priority prefix, which the journal takes off and keeps as the priority.
class Logger {
 public:
  // dir: the log directory, empty for no file; capacity: the ring's size.
  Logger(const std::string& dir, int capacity);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Info(std::string_view fmt, const A&... a) {
    log("INFO", Format(fmt, a...));
  }
  template <class... A>
  void OK(std::string_view fmt, const A&... a) {
    log("OK", Format(fmt, a...));
  }
  template <class... A>
  void Warn(std::string_view fmt, const A&... a) {
    log("WARN", Format(fmt, a...));
  }
  template <class... A>
  void Error(std::string_view fmt, const A&... a) {
    log("ERROR", Format(fmt, a...));
  }

  // Entries with Seq > after, oldest first, at most the newest `limit` of
  // them (all when limit <= 0), and the Seq of the newest entry (0 if none).
  std::pair<std::vector<LogEntry>, int64_t> Snapshot(int64_t after, int limit);
  // How many entries were made at each level since start, levels in order.
  std::vector<std::pair<std::string, int64_t>> Counts() const;

 private:
  void log(std::string_view level, std::string msg);
  void rotateIfFull();
  // An entry as the ring keeps it, its texts in texts_.
  struct Kept {
    int64_t Seq = 0;
    std::pmr::string Time, Level, Msg;
  };
  // Puts an entry in the ring (under mu_).
  void keep(int64_t seq, std::string_view time, std::string_view level, std::string_view msg);
  // The i-th oldest entry of the ring (under mu_).
  const Kept& at(size_t i) const;

  std::mutex mu_;
  // The ring's texts come from blocks of their own. A burst fills the ring
  // while it allocates and frees much else; texts taken from the general
  // heap would stay scattered over the pages the burst freed and keep them
  // from going back to the system. Under mu_.
  std::pmr::unsynchronized_pool_resource texts_;
  std::vector<Kept> ring_;  // grows to cap_, then the oldest is overwritten
  size_t next_ = 0;         // the oldest entry once the ring is full
  int cap_;
  int64_t seq_ = 0;
  std::atomic<int> fd_{-1};              // replaced (under mu_) when the file is rotated
  std::string path_;                     // the file's path; empty without a file
  off_t size_ = 0;                       // the file's size as this log wrote it; under mu_
  std::atomic<int64_t> counts_[4] = {};  // entries per level, in kLevels order
  bool console_;
  bool journal_;  // standard output is the journal
};

std::shared_ptr<Logger> NewLogger(const std::string& dir, int capacity);

}  // namespace kestrune
