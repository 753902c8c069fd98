/*
 * Moves the shared status between each local-server warning and its plain text. replaceStatus
 * takes the expected kind and text with the new ones, and recheckLocal tries the second pair only
 * when the first returns false.
 */
#include "tunnel/local_status.h"

#include <memory>

#include "state/connection_state.h"
#include "tunnel/local_service.h"

namespace tessavo {

void noteLocalDial(bool reached) {
  if (reached) {
    (void)replaceStatus(StatusKind::warning, kTextOnlineNoLocal, StatusKind::online, kTextOnline);
  } else {
    (void)replaceStatus(StatusKind::online, kTextOnline, StatusKind::warning, kTextOnlineNoLocal);
  }
}

bool statusSaysLocalDown() {
  const StatusSnapshot status = currentStatus();
  // A status without text matches neither warning.
  if (!status.text) return false;
  return (status.kind == StatusKind::connecting && *status.text == kTextConnectingNoLocal) ||
         (status.kind == StatusKind::warning && *status.text == kTextOnlineNoLocal);
}

void recheckLocal() {
  // The status is checked first, so no probe connection is opened unless a local-server warning is
  // shown.
  if (!statusSaysLocalDown() || !localListening()) return;
  // Whichever of the two is current; the other replacement finds nothing to replace.
  if (!replaceStatus(StatusKind::connecting, kTextConnectingNoLocal, StatusKind::connecting,
                     kTextConnecting)) {
    (void)replaceStatus(StatusKind::warning, kTextOnlineNoLocal, StatusKind::online, kTextOnline);
  }
}

}  // namespace tessavo
