// The delaying link's proxy: accepts on a loopback port, connects each connection to the target,
// and carries both directions through a DelayLine each. One thread, epoll.
#pragma once

#include <cstdint>
#include <string>

#include "bench/link/delay_line.h"

namespace bench::link {

// Runs until standard input ends (when it is a pipe or a terminal) or a signal ends the process.
int runProxy(int listener, const std::string& targetHost, uint16_t targetPort, const Shape& shape);

}  // namespace bench::link
