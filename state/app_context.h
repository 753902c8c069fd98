// The process-wide context and its cancel operation: the window's one signal to the tunnel.
#pragma once

#include "base/context.h"

namespace tessavo {

// Set by startApp before any task or window exists; read-only afterwards.
const ContextPtr& appContext();
// Ends appContext and everything derived from it. Any thread, any number of times, never blocks.
void appCancel();

// Stores the context and its cancel operation; the entry calls it once, before any task starts.
void setAppContext(ContextPtr context, CancelFn cancel);

}  // namespace tessavo
