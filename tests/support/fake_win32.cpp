#include "tests/support/fake_win32.h"

#include <algorithm>
#include <cstring>

#include "app/win32_binding.h"
#include "app/win32_types.h"

namespace tessavo::testing {
namespace {

using win::Handle;
using win::Rect;

std::int32_t fakeInvalidateRect(Handle window, const Rect* r, std::int32_t erase) {
  FakeWin32::get().record("InvalidateRect", {static_cast<std::int64_t>(window),
                                             r == nullptr ? 0 : 1, erase});
  return 1;
}

struct Entry {
  const char* name;
  void* fn;
};

const Entry kFunctions[] = {
    {"InvalidateRect", reinterpret_cast<void*>(&fakeInvalidateRect)},
};

void* fakeResolve(win::Library, const char* name) {
  if (FakeWin32::get().missing(name)) return nullptr;
  for (const auto& e : kFunctions) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

}  // namespace

FakeWin32& FakeWin32::get() {
  static FakeWin32& fake = [] () -> FakeWin32& {
    auto* f = new FakeWin32();
    win::setResolver(&fakeResolve);
    return *f;
  }();
  return fake;
}

void FakeWin32::reset() {
  std::lock_guard lock(mu_);
  calls_.clear();
  missing_.clear();
}

std::vector<Win32Call> FakeWin32::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Win32Call> FakeWin32::callsTo(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Win32Call> out;
  for (const auto& c : calls_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

void FakeWin32::record(std::string name, std::vector<std::int64_t> args) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(name), std::move(args)});
}

void FakeWin32::setMissing(std::string_view name, bool missing) {
  std::lock_guard lock(mu_);
  std::erase(missing_, std::string(name));
  if (missing) missing_.emplace_back(name);
}

bool FakeWin32::missing(std::string_view name) const {
  std::lock_guard lock(mu_);
  return std::find(missing_.begin(), missing_.end(), name) != missing_.end();
}

}  // namespace tessavo::testing
