#pragma once
// What one command body receives: its only way to the server, the streams
// and the terminal.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "td-commands/interrupt.hpp"
#include "td-commands/streams.hpp"
#include "td-commands/transport.hpp"

namespace td::commands {

// Pauses the command: between polls of an operation and before retries.
// Tests pass one that records the pauses instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

Sleeper real_sleeper();

struct CommandContext {
  std::filesystem::path working_dir{"."};
  std::filesystem::path cache_dir;
  std::chrono::milliseconds poll_interval{2000};
  std::shared_ptr<ApiTransport> transport;
  std::unique_ptr<OutputStream> output;
  std::unique_ptr<OutputStream> error;
  std::unique_ptr<InputStream> input;
  Sleeper sleep = real_sleeper();
  InterruptSource interrupts = no_interrupts();  // waits that end at Ctrl-C
  bool input_is_terminal = false;
  bool output_is_terminal = false;
  bool json = false;
  bool no_wait = false;
  // Outside a working copy `validate` checks the latest revision instead
  // of refusing: the server's in-process runs, whose only working copy is
  // the change set they may be given.
  bool validate_latest_outside_working_copy = false;
  // A body that succeeds with an outcome that did not pass (a failed
  // validation) sets its own exit status here.
  int exit_status = 0;
};

}  // namespace td::commands
