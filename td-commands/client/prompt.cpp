/*
 * Reads one secret, either typed at a terminal with echo turned off or taken from the first line
 * of piped input, and returns it with the white space at both ends trimmed.
 */
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "td-commands/client/client_io.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace {

// One line from the terminal on descriptor 0, without its line end.
CommandResult<std::string> read_terminal_line() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A signal can interrupt the read before a byte arrives; that is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return command_error(std::strerror(errno));
    }
    if (n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

CommandResult<std::string> prompt_secret(ClientIo& io, std::string_view prompt) {
  if (io.input_is_terminal) {
    if (auto written = io.error->write(prompt); !written) return std::unexpected(written.error());
    (void)io.error->flush();
    termios saved{};
    // If the settings cannot be read, echo is left as it is and nothing is restored later.
    const bool have_saved = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_saved) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    auto line = read_terminal_line();
    auto newline = io.error->write("\n");  // the typed one was not echoed
    // Restored before either result is looked at, so a failed read does not leave the terminal
    // without echo.
    if (have_saved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!line) return line;
    if (!newline) return std::unexpected(newline.error());
    return std::string(core::trim_white_space(*line));
  }
  auto text = io.input->read_all();
  if (!text) return text;
  std::string_view first = *text;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  return std::string(core::trim_white_space(first));
}

}  // namespace td::commands
