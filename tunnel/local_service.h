// The local USB Redirector server that the tunnel makes reachable.
#pragma once

#include <cstdint>
#include <string>

namespace tessavo {

inline constexpr std::uint16_t LOCAL_SERVICE_PORT = 32038;
inline constexpr const char* kLocalServiceHost = "127.0.0.1";

// The port the program connects to: LOCAL_SERVICE_PORT, unless a test points it at its own server.
std::uint16_t localServicePort();
void setLocalServicePortForTests(std::uint16_t port);

// "127.0.0.1:" and the port, built afresh for each use.
std::string localServiceAddr();

// True when a TCP connection to the local server opens within the probe timeout. The connection
// is closed at once without sending anything.
bool localListening();

}  // namespace tessavo
