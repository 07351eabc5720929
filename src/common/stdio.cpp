#include "common/stdio.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/journal.h"
#include "common/strfmt.h"
#include "common/timefmt.h"

namespace kestrune {
namespace {

// Room for several hundred log lines besides what the pipe or terminal
// itself buffers: enough for a burst a reading terminal keeps up with.
constexpr size_t kQueueBytes = 64 * 1024;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

size_t lineCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n == 0 ? 1 : n;
}

// The queue and its writer. It lives until the process ends (the client
// leaves through _exit), so the thread is never joined.
class StdoutQueue {
 public:
  static StdoutQueue& get() {
    static StdoutQueue* q = new StdoutQueue();
    return *q;
  }

  void push(std::string_view text) {
    std::lock_guard lk(mu_);
    if (queuedBytes_ + text.size() > kQueueBytes) {
      dropped_ += lineCount(text);
      return;
    }
    queuedBytes_ += text.size();
    items_.emplace_back(text);
    wake_.notify_all();
  }

  void flush(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    idle_.wait_for(lk, limit, [&] { return items_.empty() && !writing_; });
  }

 private:
  // The writer takes no signals: a stop signal must reach the thread that
  // waits for it, whichever moment the writer was started.
  StdoutQueue() : journal_(StdoutIsJournal()) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([this] { run(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return !items_.empty(); });
      std::string text = std::move(items_.front());
      items_.pop_front();
      queuedBytes_ -= text.size();
      writing_ = true;
      lk.unlock();
      writeAll(1, text);
      lk.lock();
      writing_ = false;
      if (items_.empty() && dropped_ > 0) {
        std::string notice = Format("%s%s [WARN ] 终端输出受阻，%d 行日志未在终端显示\n",
                                    journal_ ? JournalPrefix("WARN") : "", NowText(), dropped_);
        dropped_ = 0;
        items_.push_back(std::move(notice));
        queuedBytes_ += items_.back().size();
        continue;
      }
      if (items_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> items_;
  size_t queuedBytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
  const bool journal_;  // the notice of dropped lines is a warning there
};

}  // namespace

void WriteStdout(std::string_view text) {
  StdoutQueue::get().push(text);
}

void FlushStdout(std::chrono::milliseconds limit) {
  StdoutQueue::get().flush(limit);
}

void WriteStderr(std::string_view text) {
  writeAll(2, text);
}

}  // namespace kestrune
