// The load tool's modes. Each prints one JSON object on stdout with its results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The local server: echo, download and upload (see wire.h). Prints {"listening": PORT}.
int serve(uint16_t port);

// Bulk transfer of `bytes` through one connection: "down" (server to client) or "up".
int bulk(const std::string& host, uint16_t port, const std::string& direction, uint64_t bytes);

// `rounds` round trips of `size` bytes on one connection, after `warmup` unmeasured ones.
int pingpong(const std::string& host, uint16_t port, int rounds, int warmup, size_t size);

// `count` connections one after another: connect, one round trip of 64 bytes, close.
int setup(const std::string& host, uint16_t port, int count);

// `count` connections at once, each echoing `bytes` checked bytes; at most `opening` of them
// between connect and their first echoed byte. Then holds them all idle, prints
// {"idle": N, ...}, and waits for a line on stdin before closing them.
int concurrent(const std::string& host, uint16_t port, int count, size_t bytes, int opening);

}  // namespace bench
