#include "forward/relay_poll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "common/io_threads.h"

namespace kestrune {

namespace asio = boost::asio;

namespace {

// Events handed out per epoll_wait; a fuller set continues in a handler of
// its own, so that other work on the thread gets its turn in between.
constexpr int kBatch = 64;

uint64_t Tag(PollMember* m, int slot) {
  return reinterpret_cast<uintptr_t>(m) | uintptr_t(slot & 1);
}

// The polls of one io_context, made with it and gone with it.
class RelayPolls : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit RelayPolls(asio::io_context& io) : service(io) {
    for (int i = 0; i < IoThreadCount(); ++i) polls_.push_back(std::make_unique<RelayPoll>(io));
  }

  RelayPoll& next() {
    return *polls_[turn_.fetch_add(1, std::memory_order_relaxed) % polls_.size()];
  }

 private:
  void shutdown() override {
    for (auto& p : polls_) p->shutdown();
  }

  std::vector<std::unique_ptr<RelayPoll>> polls_;
  std::atomic<size_t> turn_{0};
};

}  // namespace

RelayPoll& RelayPoll::Next(const asio::any_io_executor& ex) {
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return asio::use_service<RelayPolls>(io).next();
}

RelayPoll::RelayPoll(asio::io_context& io) : strand_(asio::make_strand(io)), waiter_(strand_) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "epoll");
  waiter_.assign(epfd_);
}

RelayPoll::~RelayPoll() {
  shutdown();
}

void RelayPoll::adopt(PollMember* m) {
  m->prev_ = nullptr;
  m->next_ = members_;
  if (members_) members_->prev_ = m;
  members_ = m;
  if (!armed_) wait();
}

void RelayPoll::retire(PollMember* m) {
  if (m->prev_) m->prev_->next_ = m->next_;
  if (m->next_) m->next_->prev_ = m->prev_;
  if (members_ == m) members_ = m->next_;
  m->prev_ = m->next_ = nullptr;
  if (dispatching_) {
    retired_.push_back(m);
  } else {
    m->dropped();
  }
}

bool RelayPoll::add(int fd, uint32_t events, PollMember* m, int slot) {
  return control(EPOLL_CTL_ADD, fd, events, m, slot);
}

void RelayPoll::change(int fd, uint32_t events, PollMember* m, int slot) {
  control(EPOLL_CTL_MOD, fd, events, m, slot);
}

bool RelayPoll::control(int op, int fd, uint32_t events, PollMember* m, int slot) {
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.u64 = Tag(m, slot);
  return ::epoll_ctl(epfd_, op, fd, &ev) == 0;
}

// Waits for the set to have events. The set is itself watched
// edge-triggered, so it is only waited on again once it has been drained.
// From the first wait on, the poll stays armed: each wait's handler and each
// posted run hands it on to exactly one successor.
void RelayPoll::wait() {
  armed_ = true;
  ++pending_;
  waiter_.async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
    --pending_;
    if (ec) {
      armed_ = false;
      return;
    }
    run();
  });
}

void RelayPoll::run() {
  if (dispatch() == kBatch) {
    ++pending_;
    asio::post(strand_, [this] {
      --pending_;
      run();
    });
  } else {
    wait();
  }
}

int RelayPoll::dispatch() {
  epoll_event evs[kBatch];
  const int n = ::epoll_wait(epfd_, evs, kBatch, 0);
  dispatching_ = true;
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = evs[i].data.u64;
    auto* m = reinterpret_cast<PollMember*>(uintptr_t(tag & ~uint64_t(1)));
    m->ready(int(tag & 1), evs[i].events);
  }
  dispatching_ = false;
  // A dropped member retires nothing more, so the list holds still here.
  for (PollMember* m : retired_) m->dropped();
  retired_.clear();
  return n;
}

void RelayPoll::shutdown() {
  while (PollMember* m = members_) {
    members_ = m->next_;
    m->prev_ = m->next_ = nullptr;
    m->dropped();
  }
  boost::system::error_code ec;
  waiter_.close(ec);
}

}  // namespace kestrune
