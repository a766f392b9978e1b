#include "taldrin/shim.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "taldrin/cli.hpp"
#include "taldrin/failure.hpp"

namespace td::taldrin {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = b(i);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(i + 1) && cont(i + 2) && !(c == 0xE0 && b(i + 1) < 0xA0) &&
          !(c == 0xED && b(i + 1) > 0x9F))
        n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && b(i + 1) < 0x90) &&
          !(c == 0xF4 && b(i + 1) > 0x8F))
        n = 4;
    }
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Writes the whole text; false on any failure.
bool write_whole_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

std::uint64_t thread_random64() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  return generator();
}

}  // namespace

ShimSystem real_shim_system() {
  return ShimSystem{
      .effective_uid = [] { return static_cast<std::uint32_t>(::geteuid()); },
      .effective_gid = [] { return static_cast<std::uint32_t>(::getegid()); },
      .user_has_entry =
          [](std::uint32_t uid) {
            struct passwd entry {};
            struct passwd* found = nullptr;
            long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
            while (true) {
              int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
              if (rc == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
              }
              return rc == 0 && found != nullptr;
            }
          },
      .env = [](std::string_view name) { return process_env(name); },
      .path_exists =
          [](std::string_view path) {
            struct stat st {};
            return ::stat(std::string(path).c_str(), &st) == 0;
          },
      .set_env =
          [](const std::string& name, const std::string& value) {
            if (::setenv(name.c_str(), value.c_str(), 1) != 0)
              internal_error(fmt::format("cannot set the environment variable {} to {}: {}", name,
                                         value, std::strerror(errno)));
          },
      .random64 = thread_random64,
  };
}

std::string shim_passwd_line(std::uint32_t uid, std::uint32_t gid, std::string_view home) {
  return fmt::format("taldrin:x:{}:{}:Taldrin:{}:/usr/sbin/nologin\n", uid, gid, home);
}

std::string shim_group_line(std::uint32_t gid) { return fmt::format("taldrin:x:{}:\n", gid); }

std::string shim_dir_name(std::uint64_t suffix) {
  return fmt::format("taldrin-nss-{:016x}", suffix);
}

std::string shim_home(const std::optional<std::string>& home) {
  if (home && valid_utf8(*home)) return *home;
  return "/var/lib/taldrin";
}

void prepare_user_database_shim(const ShimSystem& system) {
  std::uint32_t uid = system.effective_uid();
  if (system.user_has_entry(uid)) return;
  // Someone else arranged a preload (even an empty one): leave it alone.
  if (system.env("LD_PRELOAD")) return;

  std::optional<std::string> library;
  for (auto path : kNssWrapperPaths) {
    if (system.path_exists(path)) {
      library = std::string(path);
      break;
    }
  }
  if (!library) return;

  std::uint32_t gid = system.effective_gid();
  std::string home = shim_home(system.env("HOME"));
  // An empty TMPDIR counts as unset rather than meaning the working directory.
  std::string dir = system.env("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  if (dir.back() != '/') dir += '/';
  dir += shim_dir_name(system.random64());
  if (::mkdir(dir.c_str(), 0700) != 0) return;

  std::string passwd = dir + "/passwd";
  std::string group = dir + "/group";
  if (!write_whole_file(passwd, shim_passwd_line(uid, gid, home))) return;
  if (!write_whole_file(group, shim_group_line(gid))) return;

  system.set_env("NSS_WRAPPER_PASSWD", passwd);
  system.set_env("NSS_WRAPPER_GROUP", group);
  system.set_env("LD_PRELOAD", *library);
}

void prepare_user_database_shim() { prepare_user_database_shim(real_shim_system()); }

}  // namespace td::taldrin
