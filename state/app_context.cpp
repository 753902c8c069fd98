#include "state/app_context.h"

#include <utility>

namespace tessavo {
namespace {

// Immortal: the window thread and background tasks read it until the process ends.
struct AppContext {
  ContextPtr context;
  CancelFn cancel;
};

AppContext& app() {
  static AppContext& a = *new AppContext();
  return a;
}

}  // namespace

const ContextPtr& appContext() {
  return app().context;
}

void appCancel() {
  if (app().cancel) app().cancel();
}

void setAppContext(ContextPtr context, CancelFn cancel) {
  app().context = std::move(context);
  app().cancel = std::move(cancel);
}

}  // namespace tessavo
