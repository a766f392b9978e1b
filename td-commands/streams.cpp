/*
 * Implements the stream interfaces directly over POSIX descriptors, without a buffer between
 * calls. Both directions loop until the work is complete, retry when a signal interrupts, and turn
 * other failures into the system's message. Neither class closes its descriptor, so it must stay
 * open for as long as the object is used.
 */
#include "td-commands/streams.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace td::commands {

namespace {

class FdOutput : public OutputStream {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  CommandResult<> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return command_error(std::strerror(errno));
      }
      // A write may take only part: if 4 of 10 bytes go out, the next round sends the remaining 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

class FdInput : public InputStream {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  CommandResult<std::string> read_all() override {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return command_error(std::strerror(errno));
      }
      // Zero means end of input. On a terminal or pipe, the call blocks until then.
      if (n == 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<OutputStream> fd_output(int fd) { return std::make_unique<FdOutput>(fd); }
std::unique_ptr<InputStream> fd_input(int fd) { return std::make_unique<FdInput>(fd); }

}  // namespace td::commands
