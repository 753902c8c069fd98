// Late binding of Windows functions by name. Every call goes through one resolver seam: the
// Windows build resolves from libraries loaded only from the system directory, the Linux tests
// install a recording fake. Required functions are bound at their first use and kept; optional
// ones are looked up before each use.
#pragma once

#include <atomic>

namespace tessavo::win {

enum class Library { user32, gdi32, kernel32, dwmapi };

// Returns the address of `name` in `lib`, or null when the library or the function is missing.
using ResolveFn = void* (*)(Library lib, const char* name);

// Replaces the resolver. Functions already bound keep their address, so a test installs its fake
// once, before the first call.
void setResolver(ResolveFn resolve);
void* resolve(Library lib, const char* name);

// Ends the process with a non-zero status: a required system function is missing, and calling
// a null address instead would crash somewhere less clear.
[[noreturn]] void missingFunction(const char* name);

template <typename Sig>
class Required;

template <typename R, typename... A>
class Required<R(A...)> {
 public:
  using Fn = R (*)(A...);
  constexpr Required(Library lib, const char* name) : lib_(lib), name_(name) {}

  R operator()(A... args) const {
    Fn fn = fn_.load(std::memory_order_acquire);
    if (fn == nullptr) {
      fn = reinterpret_cast<Fn>(resolve(lib_, name_));
      if (fn == nullptr) missingFunction(name_);
      fn_.store(fn, std::memory_order_release);
    }
    return fn(args...);
  }

 private:
  Library lib_;
  const char* name_;
  mutable std::atomic<Fn> fn_{nullptr};
};

template <typename Sig>
class Optional;

template <typename R, typename... A>
class Optional<R(A...)> {
 public:
  using Fn = R (*)(A...);
  constexpr Optional(Library lib, const char* name) : lib_(lib), name_(name) {}

  // Looks the function up now; null when this Windows does not have it.
  Fn lookup() const { return reinterpret_cast<Fn>(resolve(lib_, name_)); }

 private:
  Library lib_;
  const char* name_;
};

}  // namespace tessavo::win
