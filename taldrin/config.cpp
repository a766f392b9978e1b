#include "taldrin/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace td::taldrin {

namespace {

std::expected<std::string, std::error_code> read_text(const std::filesystem::path& path) {
  auto os_error = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = os_error();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<Config, Failure> load_config(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return Config{};

  auto context = fmt::format("reading {}", path.string());
  auto text = read_text(path);
  if (!text) return std::unexpected(Failure(context, {text.error().message()}));
  if (!blank(*text))
    return std::unexpected(
        Failure(context, {"settings in the configuration file are not supported yet"}));
  return Config{};
}

}  // namespace td::taldrin
