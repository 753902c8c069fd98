// What the status line says about the local server, and keeping it true while the window is open:
// forwarded connections' dials of the local server and a light re-probe are the evidence.
#pragma once

#include <string_view>

namespace tessavo {

inline constexpr std::string_view kTextConnecting = "Connecting";
inline constexpr std::string_view kTextConnectingNoLocal =
    "Connecting \u2014 start USB Redirector first";
inline constexpr std::string_view kTextOnline = "Online";
inline constexpr std::string_view kTextOnlineNoLocal =
    "Online \u2014 USB Redirector is not running";

// A forwarded connection's dial of the local server: a failure turns "Online" into its warning,
// a success turns the warning back into "Online". Any other status is left as it is.
void noteLocalDial(bool reached);

// True while the status says that the local server is not running, before or after publication.
bool statusSaysLocalDown();

// While the status says that the local server is not running, probes it (a connection opened and
// closed, nothing sent); when it answers, the status says that it runs. Does nothing otherwise.
void recheckLocal();

}  // namespace tessavo
