// Small socket helpers of the load tool (Linux only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t);

// A TCP connection to host:port with TCP_NODELAY, blocking; -1 after printing why.
int connectTo(const std::string& host, uint16_t port);
// The same, non-blocking, the connect possibly still in progress.
int connectStart(const std::string& host, uint16_t port);
// A listening socket on 127.0.0.1:port (0: any); the port it got goes to *bound.
int listenOn(uint16_t port, uint16_t* bound);

bool writeAll(int fd, const void* data, size_t n);
bool readExactly(int fd, void* data, size_t n);
void setNonBlocking(int fd);
void setNoDelay(int fd);

// Raises the descriptor limit to its hard limit (1000 connections need more than 1024).
void raiseFdLimit();

[[noreturn]] void die(const std::string& what);

}  // namespace bench
