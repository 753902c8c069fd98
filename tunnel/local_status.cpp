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
  const auto text = statusText();
  if (!text) return false;
  const StatusKind kind = statusKind();
  return (kind == kConnecting && *text == kTextConnectingNoLocal) ||
         (kind == kWarning && *text == kTextOnlineNoLocal);
}

void recheckLocal() {
  if (!statusSaysLocalDown() || !localListening()) return;
  // Whichever of the two is current; the other replacement finds nothing to replace.
  if (!replaceStatus(kConnecting, kTextConnectingNoLocal, kConnecting, kTextConnecting)) {
    (void)replaceStatus(kWarning, kTextOnlineNoLocal, kOnline, kTextOnline);
  }
}

}  // namespace tessavo
