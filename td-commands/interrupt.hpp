#pragma once
// Ctrl-C as something a command can wait for. Until the first wait is made
// the process keeps the system's default (Ctrl-C ends it at once); from
// then on SIGINT only ends the waits that are listening when it comes, and
// the command decides what follows.

#include <cstdint>
#include <functional>
#include <memory>

namespace td::commands {

class InterruptWait {
 public:
  // Listens from now on; completes at once when no listener can be set up.
  InterruptWait();
  // A SIGINT arrived since this wait began listening.
  bool fired() const;

 private:
  std::uint64_t start_ = 0;
  bool broken_ = false;
};

// Makes a new, independent wait at each call.
using InterruptSource = std::function<std::unique_ptr<InterruptWait>()>;
InterruptSource process_interrupts();

}  // namespace td::commands
