/*
 * Counts SIGINTs in one process-wide counter that a handler, installed by the first wait, raises,
 * while each wait compares the count with the one it read when made, so that one signal ends every
 * wait then listening.
 */
#include "td-commands/interrupt.hpp"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace td::commands {

namespace {

std::atomic<std::uint64_t> interrupts{0};

// Adds to an atomic and does no more, since a signal handler must not lock or allocate.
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

class SignalWait : public InterruptWait {
 public:
  SignalWait() : broken_(!install_listener()), start_(interrupts.load(std::memory_order_relaxed)) {}
  bool fired() const override {
    return broken_ || interrupts.load(std::memory_order_relaxed) > start_;
  }

 private:
  // Declared before start_, so the listener is in place before the count is read.
  bool broken_;
  std::uint64_t start_;
};

class NeverFires : public InterruptWait {
 public:
  bool fired() const override { return false; }
};

}  // namespace

InterruptSource process_interrupts() {
  return []() -> std::unique_ptr<InterruptWait> { return std::make_unique<SignalWait>(); };
}

InterruptSource no_interrupts() {
  return []() -> std::unique_ptr<InterruptWait> { return std::make_unique<NeverFires>(); };
}

}  // namespace td::commands
