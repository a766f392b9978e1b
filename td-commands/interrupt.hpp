#pragma once
// Ctrl-C as something a command can wait for. Until the first wait is made
// the process keeps the system's default (Ctrl-C ends it at once); from
// then on SIGINT only ends the waits that are listening when it comes, and
// the command decides what follows.

#include <functional>
#include <memory>

namespace td::commands {

class InterruptWait {
 public:
  virtual ~InterruptWait() = default;
  // A SIGINT arrived since this wait began listening.
  virtual bool fired() const = 0;
};

// Makes a new, independent wait at each call.
using InterruptSource = std::function<std::unique_ptr<InterruptWait>()>;

// Waits on the process's SIGINT; a wait whose listener cannot be set up
// has fired at once.
InterruptSource process_interrupts();
// Waits that never fire, for runs that have no terminal (in-process runs).
InterruptSource no_interrupts();

}  // namespace td::commands
