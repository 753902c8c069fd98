// A recording stand-in for user32, gdi32, kernel32 and dwmapi, installed behind the resolver seam
// so that the window, drawing and clipboard code run unchanged in tests. Every call is recorded
// with its arguments as integers, in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessavo::testing {

struct Win32Call {
  std::string name;
  std::vector<std::int64_t> args;
};

class FakeWin32 {
 public:
  // The fake, installed as the resolver on first use.
  static FakeWin32& get();

  // Forgets the calls and every setting made by a test.
  void reset();

  std::vector<Win32Call> calls() const;
  std::vector<Win32Call> callsTo(std::string_view name) const;
  void record(std::string name, std::vector<std::int64_t> args);

  // A missing function resolves to null, as on a Windows that does not have it.
  void setMissing(std::string_view name, bool missing);
  bool missing(std::string_view name) const;

 private:
  FakeWin32() = default;
  mutable std::mutex mu_;
  std::vector<Win32Call> calls_;
  std::vector<std::string> missing_;
};

}  // namespace tessavo::testing
