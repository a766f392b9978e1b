/*
 * Provides the sleeper that blocks the calling thread for the whole pause.
 */
#include "td-commands/context.hpp"

#include <thread>

namespace td::commands {

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

}  // namespace td::commands
