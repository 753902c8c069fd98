// Every timeout of the program, in one record. The values are the program's constants; tests
// shrink them before starting the code under test.
#pragma once

#include <chrono>

namespace tessavo {

struct Timing {
  using ms = std::chrono::milliseconds;
  ms localProbe{400};       // connect to the local server to see whether it runs
  ms localDial{2000};       // connect to the local server for a forwarded connection
  ms sshDial{12000};        // TCP connect, handshake and authentication with a relay
  ms discovery{25000};      // from the shell's start to the public address in its output
  ms portGrace{150};        // how long a port that ends the output so far may still grow
  ms race{30000};           // from both attempts' start to a published address
  ms poll{40};              // how often the supervisor looks whether an address was published
  ms resolve{2000};         // name lookup of the published host
  ms copiedFeedback{1500};  // how long the copy button reads "Copied"
  ms copiedRepaint{1600};   // when the repaint after a copy comes
};

// The process-wide record. Written only before the tasks that read it start.
Timing& timing();

}  // namespace tessavo
