#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune {

class RelayPoll;

// Something whose descriptors a RelayPoll watches: a forwarded connection's
// relay. The poll holds on to it from `adopt` until `dropped`.
class PollMember {
 public:
  PollMember() = default;
  PollMember(const PollMember&) = delete;
  PollMember& operator=(const PollMember&) = delete;
  virtual ~PollMember() = default;

  // `slot` is the one given with the descriptor (0 or 1), `events` epoll's.
  virtual void ready(int slot, uint32_t events) = 0;
  // The poll lets go of it: the last thing the poll does with it.
  virtual void dropped() = 0;

 private:
  friend class RelayPoll;
  PollMember* prev_ = nullptr;
  PollMember* next_ = nullptr;
};

// An epoll set of relay sockets whose interest the relays control, itself
// waited on through the I/O library. The library keeps every socket it
// knows registered for reading, so a source whose pipe is full would wake
// the thread with each segment that arrives; a relay moves such a source
// here and takes read interest away while it cannot pass bytes on.
//
// Descriptors are watched edge-triggered: a relay reads until a call would
// block (or a short read shows the socket drained), and a change of what it
// waits for reports at once what is ready already.
//
// An io_context has one poll per I/O thread, each with a strand of its own;
// every call below and every `ready` runs on that strand.
class RelayPoll {
 public:
  using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

  // The poll for a new relay of sockets on `ex` (an executor of an
  // io_context, or a strand over one), in turns.
  static RelayPoll& Next(const boost::asio::any_io_executor& ex);

  explicit RelayPoll(boost::asio::io_context& io);
  ~RelayPoll();
  RelayPoll(const RelayPoll&) = delete;
  RelayPoll& operator=(const RelayPoll&) = delete;

  const Executor& executor() const { return strand_; }

  void adopt(PollMember* m);
  // `m` has ended: it is dropped once the events at hand have been handed
  // out, so that none of them meets a freed member.
  void retire(PollMember* m);

  // Watches `fd` for `events` (epoll's bits; 0 for only errors and
  // hang-ups), edge-triggered; false when the kernel refuses.
  bool add(int fd, uint32_t events, PollMember* m, int slot);
  void change(int fd, uint32_t events, PollMember* m, int slot);

  // The io_context is going away: every member still here is dropped.
  void shutdown();

  // Waits on the set outstanding, and runs of it posted: never more than one.
  int pending() const { return pending_; }

 private:
  bool control(int op, int fd, uint32_t events, PollMember* m, int slot);
  // Waits for the set to have events; only when nothing else will look at
  // it (`armed_` false), or to hand the look on (`armed_` true).
  void wait();
  void run();
  // Hands out what epoll has ready; how many events there were.
  int dispatch();

  Executor strand_;
  int epfd_ = -1;
  boost::asio::posix::basic_stream_descriptor<Executor> waiter_;
  PollMember* members_ = nullptr;
  std::vector<PollMember*> retired_;
  bool dispatching_ = false;
  // A wait is outstanding or a run is posted: either looks at the set again,
  // so a member adopted meanwhile needs no wait of its own.
  bool armed_ = false;
  int pending_ = 0;
};

}  // namespace kestrune
