#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Plain blocking loopback sockets for the harness; every call returns -1 or
// false on failure.
int ListenTCP(int& port);  // on 127.0.0.1, port 0 picks one and stores it
int ConnectTCP(int port);
// A port that was free a moment ago, for a program that listens on it.
int FreePort();
int AcceptTCP(int listener);
// UDP sockets get this receive buffer (the kernel caps it at
// net.core.rmem_max); socat's UDP relay is given the same.
constexpr int kUDPRoom = 4 << 20;
int BindUDP(int& port);
int ConnectUDP(int port);
bool WriteAll(int fd, const void* p, size_t n);
bool ReadExact(int fd, void* p, size_t n);
// Reads up to and without the line feed, one byte at a time (nothing behind
// the line may be consumed).
bool ReadLine(int fd, std::string& line);
void SetNoDelay(int fd);
void CloseFd(int fd);
// Raises the open-file limit (soft and, as root, hard) to n.
void RaiseFiles(long n);
// The soft open-file limit now in force.
long FileLimit();

}  // namespace bench
