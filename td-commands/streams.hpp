#pragma once
// The byte streams a command reads and writes, held as objects so that the
// same commands run against the process's streams or captured buffers.

#include <memory>
#include <string>
#include <string_view>

#include "td-commands/error.hpp"

namespace td::commands {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // All bytes or an I/O error.
  virtual CommandResult<> write(std::string_view bytes) = 0;
  virtual CommandResult<> flush() { return {}; }
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual CommandResult<std::string> read_all() = 0;
};

// Writes to a file descriptor (standard output or error); a closed pipe is
// an error, since the program ignores SIGPIPE.
std::unique_ptr<OutputStream> fd_output(int fd);
std::unique_ptr<InputStream> fd_input(int fd);

class TextInput : public InputStream {
 public:
  explicit TextInput(std::string text) : text_(std::move(text)) {}
  CommandResult<std::string> read_all() override { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace td::commands
