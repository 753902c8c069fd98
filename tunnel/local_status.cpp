#include "tunnel/local_status.h"

#include <memory>

#include "state/connection_state.h"
#include "tunnel/local_service.h"

namespace tessavo {

void noteLocalDial(bool reached) {
  if (reached) {
    (void)replaceStatus(kWarning, kTextOnlineNoLocal, kOnline, kTextOnline);
  } else {
    (void)replaceStatus(kOnline, kTextOnline, kWarning, kTextOnlineNoLocal);
  }
}

bool statusSaysLocalDown() {
  const StatusSnapshot status = currentStatus();
  if (!status.text) return false;
  return (status.kind == kConnecting && *status.text == kTextConnectingNoLocal) ||
         (status.kind == kWarning && *status.text == kTextOnlineNoLocal);
}

void recheckLocal() {
  if (!statusSaysLocalDown() || !localListening()) return;
  // Whichever of the two is current; the other replacement finds nothing to replace.
  if (!replaceStatus(kConnecting, kTextConnectingNoLocal, kConnecting, kTextConnecting)) {
    (void)replaceStatus(kWarning, kTextOnlineNoLocal, kOnline, kTextOnline);
  }
}

}  // namespace tessavo
