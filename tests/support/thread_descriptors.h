// Descriptors the client keeps per I/O thread, which a check for leaks must
// not count as growth: each thread's relays get an epoll set of their own
// with the first relay, and each thread keeps up to eight idle pipes for
// splice, filled as its connections first turn bulk.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::test {

inline bool KeptPerThread(const std::filesystem::path& fd) {
  std::error_code ec;
  const std::string what = std::filesystem::read_symlink(fd, ec).string();
  return what.starts_with("pipe:") || what == "anon_inode:[eventpoll]";
}

// The most such descriptors a client with `threads` threads keeps.
inline int MostKeptPerThread(int threads) {
  return 17 * threads;
}

}  // namespace kestrune::test
