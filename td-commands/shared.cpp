/*
 * Reads loosely shaped JSON rows and the file system on behalf of command bodies. The row helpers
 * treat a wrong shape as no match or no value, never as an error, so callers can scan mixed lists.
 * The file helpers call POSIX directly and report a failure as an error value or, for the mode,
 * fall back to a default. They keep no state between calls; the mode helper alone builds on
 * another one here, the umask reader.
 */
#include "td-commands/shared.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/args.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

bool member_matches_name(const boost::json::value& row, std::string_view name) {
  const auto* object = row.if_object();
  if (!object) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // A key that is missing or not text is passed over, so a numeric subject does not hide a
  // matching email.
  for (const char* key : {"subject", "email", "display_name"}) {
    const auto* v = object->if_contains(key);
    if (!v || !v->is_string()) continue;
    const std::string_view text = v->get_string();
    if (std::equal(text.begin(), text.end(), name.begin(), name.end(),
                   [&](char a, char b) { return fold(a) == fold(b); }))
      return true;
  }
  return false;
}

std::error_code read_file_bytes(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it. Bytes read before the failure stay in
      // `out`. A directory usually gets this far, since opening one read-only succeeds and the
      // read fails.
      const std::error_code failed(errno, std::generic_category());
      ::close(fd);
      return failed;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

CommandResult<std::string> path_to_utf8_string(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!core::is_valid_utf8(text)) return command_error("path contains invalid UTF-8 characters");
  return text;
}

std::optional<std::string> bundle_version_for_kind(const boost::json::value& row,
                                                   core::AgentKind kind) {
  const auto* object = row.if_object();
  if (!object) return std::nullopt;
  const auto* agent_kind = object->if_contains("agent_kind");
  const auto* version = object->if_contains("version");
  // The kind text is compared exactly: "Vector" is not "vector".
  if (!agent_kind || !agent_kind->is_string() || agent_kind->get_string() != core::enum_text(kind))
    return std::nullopt;
  if (!version || !version->is_string()) return std::nullopt;
  return std::string(version->get_string());
}

namespace {

// Read without changing it where the system shows it, so that no other
// thread ever creates a file under a cleared umask.
mode_t process_umask() {
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned int mask = 0;
    bool found = false;
    // The space in the format matches the tab after the colon, and %o reads octal: "0022" gives
    // 18, which is 022.
    while (!found && std::fgets(line, sizeof line, status))
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  // umask reports the old mask only by setting a new one, hence the second call to put it back.
  // Between the two, files made by other threads get 022.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

mode_t user_file_mode(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link to a regular file yields the target's bits; 07777 keeps
  // set-id and sticky bits too. With nothing there and a umask of 022, the result is 0666 & ~022 =
  // 0644.
  struct stat existing{};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    return existing.st_mode & 07777;
  return 0666 & ~process_umask();
}

}  // namespace td::commands
