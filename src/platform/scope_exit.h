// A scope guard: runs a callable on every way out of a scope, unless it was
// dismissed. Generic; the program uses it for its timing and count lines.
#pragma once

#include <utility>

namespace platform {

// Runs a callable on scope exit; used to arrange timing and count lines on
// every way out of an operation. A run that ends before its work began
// dismisses it, so that no timing line claims work that never happened.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }
  // Runs it now rather than at the scope's end, once.
  void Run() {
    if (armed_) {
      armed_ = false;
      f_();
    }
  }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace platform
