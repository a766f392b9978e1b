#include "td-commands/interrupt.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace td::commands {

namespace {

std::atomic<std::uint64_t> interrupts{0};

extern "C" void count_interrupt(int) { interrupts.fetch_add(1, std::memory_order_relaxed); }

// Installed on the first wait and kept until the process ends.
bool install_listener() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = count_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed = ::sigaction(SIGINT, &action, nullptr) == 0;
  });
  return installed;
}

}  // namespace

InterruptWait::InterruptWait() {
  broken_ = !install_listener();
  start_ = interrupts.load(std::memory_order_relaxed);
}

bool InterruptWait::fired() const {
  return broken_ || interrupts.load(std::memory_order_relaxed) > start_;
}

InterruptSource process_interrupts() {
  return [] { return std::make_unique<InterruptWait>(); };
}

}  // namespace td::commands
