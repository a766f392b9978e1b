#pragma once
// Gives the processes the server starts later (the PostgreSQL programs) a
// user database entry when the process runs under a user id that has none,
// as containers with arbitrary user ids do: one-line passwd and group files
// in a private directory, served to child processes by a preloaded
// libnss_wrapper.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace td::taldrin {

// Searched in this order; the first that exists is preloaded.
inline constexpr std::array<std::string_view, 4> kNssWrapperPaths = {
    "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
    "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
    "/usr/lib64/libnss_wrapper.so",
    "/usr/lib/libnss_wrapper.so",
};

// What the shim needs of the system; tests replace the parts they steer.
struct ShimSystem {
  std::function<std::uint32_t()> effective_uid;
  std::function<std::uint32_t()> effective_gid;
  std::function<bool(std::uint32_t uid)> user_has_entry;
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::function<bool(std::string_view path)> path_exists;
  std::function<void(const std::string& name, const std::string& value)> set_env;
  std::function<std::uint64_t()> random64;
};

ShimSystem real_shim_system();

// "taldrin:x:<uid>:<gid>:Taldrin:<home>:/usr/sbin/nologin\n"
std::string shim_passwd_line(std::uint32_t uid, std::uint32_t gid, std::string_view home);
// "taldrin:x:<gid>:\n"
std::string shim_group_line(std::uint32_t gid);
// "taldrin-nss-" and the suffix as 16 lower-case hex digits.
std::string shim_dir_name(std::uint64_t suffix);
// $HOME when set and valid UTF-8 (empty stays empty), else /var/lib/taldrin.
std::string shim_home(const std::optional<std::string>& home);

// Never reports anything: each reason not to act, and each failure to
// create the directory or write a file, leaves the environment as it was.
// Runs before any other thread exists (it changes the environment).
void prepare_user_database_shim(const ShimSystem& system);
void prepare_user_database_shim();

}  // namespace td::taldrin
