/*
 * Finds out whether the PostgreSQL system user can pass through the directories above the data
 * directory. One function walks the path from the root down and compares mode bits for a given
 * user and groups; the other looks that user up, collects its groups and turns a blocked directory
 * into a failure with a remedy.
 */
#include "taldrin/data_dir.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace td::taldrin {

namespace fs = std::filesystem;

std::optional<fs::path> first_unreachable_directory(const fs::path& data_dir, uid_t uid,
                                                    const std::vector<gid_t>& gids) {
  std::error_code ec;
  // The path is made absolute so that the walk starts at the root. The data directory itself is
  // left out, as only its parents are walked.
  fs::path target = fs::absolute(data_dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  fs::path dir;
  for (const auto& part : target.parent_path()) {
    dir /= part;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // created later, by us
    if (!S_ISDIR(st.st_mode)) return std::nullopt;           // the start reports that itself
    // Exactly one class counts, as in the kernel: with mode 0701 a member of the directory's group
    // is blocked, although others may pass.
    mode_t bit = S_IXOTH;
    if (st.st_uid == uid)
      bit = S_IXUSR;
    else if (std::find(gids.begin(), gids.end(), st.st_gid) != gids.end())
      bit = S_IXGRP;
    if ((st.st_mode & bit) == 0) return dir;
  }
  return std::nullopt;
}

Outcome check_data_dir_reachable(const fs::path& data_dir, std::string_view pg_user) {
  if (::geteuid() != 0) return {};
  const std::string user(pg_user);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return {};
  int count = 64;
  std::vector<gid_t> gids(static_cast<std::size_t>(count));
  // When the buffer is too small the call fails and stores the needed number in `count`, so the
  // second call has room.
  if (::getgrouplist(user.c_str(), found->pw_gid, gids.data(), &count) < 0) {
    gids.resize(static_cast<std::size_t>(count));
    ::getgrouplist(user.c_str(), found->pw_gid, gids.data(), &count);
  }
  gids.resize(static_cast<std::size_t>(std::max(count, 0)));
  auto blocked = first_unreachable_directory(data_dir, found->pw_uid, gids);
  if (!blocked) return {};
  return std::unexpected(Failure(
      "starting embedded Postgres",
      {fmt::format(
          "the PostgreSQL user {} cannot enter {}, which holds database.data_dir {}: set "
          "database.data_dir to a directory outside it (for example /var/lib/taldrin), or let the "
          "user pass (chmod o+x {})",
          user, blocked->string(), data_dir.string(), blocked->string())}));
}

}  // namespace td::taldrin
