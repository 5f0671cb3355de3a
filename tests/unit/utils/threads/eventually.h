// Waiting in the thread tests: a generous bound for things expected to happen, never a
// timing assertion.
#pragma once

#include <chrono>
#include <thread>

namespace ndfs::threads::testing {

inline constexpr std::chrono::seconds kEventually{30};

// Polls `pred` until it holds or kEventually has passed; returns whether it held.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ndfs::threads::testing
